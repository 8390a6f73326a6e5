// Where the application keeps its per-user data: the transfer cache lives
// below it. Linux: $XDG_DATA_HOME (when set and absolute) or ~/.local/share;
// Windows: the roaming application-data folder. Joined with the identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace zof::app {

inline constexpr std::string_view kAppIdentifier = "com.tolva.zof";

Result<std::filesystem::path> default_app_data_dir();

// Injected into the commands so tests can point them at a temporary folder.
using AppDataResolver = std::function<Result<std::filesystem::path>()>;

// The transfer cache root below the application data directory.
std::filesystem::path cache_root_of(const std::filesystem::path& app_data);

}  // namespace zof::app
