// The window module's entry point: run_desktop behind a name the program
// can look up once it has loaded the module.
#include "shell/window_module.hpp"

#include <span>
#include <type_traits>

#include "shell/desktop.hpp"

extern "C" __attribute__((visibility("default"))) int zof_window_main(
    const std::string* argv, std::size_t argc, const std::function<zof::app::AppServices()>* services) {
  static_assert(std::is_same_v<decltype(&zof_window_main), zof::shell::WindowEntry>);
  return zof::shell::run_desktop(std::span<const std::string>(argv, argc), *services);
}
