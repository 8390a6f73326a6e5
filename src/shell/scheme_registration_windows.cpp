// Windows (selected by CMake): the registry values under Software\Classes\zof.
#include "app/deeplink/scheme_registration.hpp"
#include "shell/scheme_registration.hpp"

namespace zof::shell {

Status register_deep_link_scheme(const AppConfig& config) {
  return app::register_scheme_for_current_user(std::wstring(config.identifier.begin(), config.identifier.end()));
}

}  // namespace zof::shell
