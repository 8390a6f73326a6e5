// Share preparation: from the path of one file or folder to a running share.
// The files are imported by reference into a blob store in a private sender
// workspace ("zof-send-<pid>-<nanoseconds>" in the temporary directory), so
// they are read (hashed) once and never copied or written to; the store
// refuses to serve a file that changed since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/share/share_ticket.hpp"
#include "app/share/share_timings.hpp"
#include "app/transfer/event.hpp"
#include "app/transfer/services.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace zof::share {

inline constexpr std::string_view kWorkspacePrefix = "zof-send-";

struct FolderFile {
  std::filesystem::path relative;  // below the shared folder
  std::filesystem::path absolute;  // the shared folder joined with `relative`
};

// Every file below root, depth first: the entries of each directory sorted by
// their names as byte strings, a subdirectory walked at once where it sorts.
// Symbolic links are left out; empty directories give nothing. Blocking.
// Failure: "cannot list '<directory>'" with the error as cause.
Result<std::vector<FolderFile>> walk_folder(const std::filesystem::path& root);

struct ImportedFile {
  Bytes32 hash{};
  std::uint64_t size = 0;  // as the file system reported it just before the import
  store::TempTag tag;      // keeps the blob until the collection holds it
};

// Imports one file as a raw blob, by reference. Failures: "cannot stat file"
// (with the cause), "failed to import file: <error>", "import ended without
// producing a tag".
Task<Result<ImportedFile>> import_file(std::shared_ptr<store::Store> store, std::filesystem::path path);

// The name of the workspace folder for this process at this moment.
std::string workspace_name();

// The share's name: the path's last component (trailing separators and "."
// ignored); none for a root, "..", or an empty path.
std::optional<std::string> last_component(const std::filesystem::path& path);

// Prunes stale workspaces, binds a fresh endpoint, creates the workspace and
// its store, imports the file or every file of the folder, stores the
// collection with its metadata record (the names as entry_names.hpp makes
// them), starts serving, waits for the
// endpoint to come online (at most timings.online_wait, then the line
// "zof: endpoint online probe timed out after 10s; continuing") and makes
// the ticket; for a full ticket it starts the ticket refresh. The first
// failure ends it with its message; `events` receives the share's events.
Task<Result<app::PreparedShare>> prepare_share(std::string path, TicketKind kind, app::EventSender events,
                                               ShareTimings timings = share_timings());

}  // namespace zof::share
