// open_received and reveal_received: the item of the last successful download
// of this run, opened with its default application or shown in its folder.
#pragma once

#include <filesystem>
#include <string>

#include "app/received/launcher.hpp"
#include "app/transfer/app_state.hpp"
#include "base/error.hpp"

namespace zof::app {

// The recorded item when it is still there: a file, or a received folder.
Result<std::filesystem::path> resolve_last_received(AppState& state);

// "Opened." or a message.
Result<std::string> open_received(AppState& state, ItemLauncher& launcher);
Result<std::string> reveal_received(AppState& state, ItemLauncher& launcher);

}  // namespace zof::app
