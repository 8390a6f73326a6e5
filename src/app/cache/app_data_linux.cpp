/*
 * Builds the per-user folder from environment variables alone and creates nothing on disk. An
 * unset, empty or relative XDG_DATA_HOME is passed over silently in favour of HOME.
 */
#include <cstdlib>

#include "app/cache/app_data.hpp"

namespace zof::app {

Result<std::filesystem::path> default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  // HOME is the last source, so a bad value here becomes an error.
  if (home == nullptr || *home == '\0') return Error("HOME is not set");
  if (!std::filesystem::path(home).is_absolute()) return Error("HOME is not an absolute path");
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace zof::app
