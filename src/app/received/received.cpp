/*
 * Reads the recorded item from the shared state, checks it on disk, then hands it to the launcher.
 * Opening and revealing go through the same check, and both wrap a launcher's error in a message.
 */
#include "app/received/received.hpp"

#include <optional>
#include <system_error>

namespace zof::app {
namespace fs = std::filesystem;

Result<fs::path> resolve_last_received(AppState& state) {
  std::optional<fs::path> item;
  {
    // The item is copied out so that the lock is not held during the disk check or while the
    // launcher runs.
    ZOF_TRY(auto last, state.last_received.lock());
    item = *last;
  }
  if (!item) return Error("Nothing received yet in this session.");
  // With ec, a failed lookup is reported here and not thrown.
  std::error_code ec;
  fs::file_status st = fs::status(*item, ec);  // follows links
  // A received folder share is a folder: it is opened and revealed like a file.
  if (ec || !(fs::is_regular_file(st) || fs::is_directory(st))) {
    return Error("That file is no longer there (moved, renamed, or deleted).");
  }
  return *item;
}

Result<std::string> open_received(AppState& state, ItemLauncher& launcher) {
  ZOF_TRY(fs::path item, resolve_last_received(state));
  if (Status s = launcher.open(item); !s.ok()) return Error("Couldn't open the file (" + s.error().to_string() + ").");
  return std::string("Opened.");
}

Result<std::string> reveal_received(AppState& state, ItemLauncher& launcher) {
  ZOF_TRY(fs::path item, resolve_last_received(state));
  if (Status s = launcher.reveal(item); !s.ok()) {
    return Error("Couldn't open the folder (" + s.error().to_string() + ").");
  }
  return std::string("Opened.");
}

}  // namespace zof::app
