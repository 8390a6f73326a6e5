#include "app/share/prepare.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/cache/cache.hpp"
#include "app/cache/in_use.hpp"
#include "app/export/platform.hpp"
#include "app/peer/endpoint_factory.hpp"
#include "app/share/entry_names.hpp"
#include "app/peer/prepared_share.hpp"
#include "app/share/serving.hpp"
#include "app/peer/share_record.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"

namespace zof::share {
namespace fs = std::filesystem;

namespace {

// "10s", or "250ms" for limits that are not whole seconds (tests shorten them).
std::string duration_text(net::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Error os_cause(const fs::path& path, const std::error_code& ec) {
  return Error("'" + path.string() + "': " + ec.message());
}

// One directory's entries, sorted by name as byte strings.
Result<std::vector<fs::directory_entry>> list_sorted(const fs::path& dir) {
  auto failed = [&dir](const std::error_code& ec) {
    return Error("cannot list '" + dir.string() + "'", Error(ec.message()));
  };
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failed(ec);
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    if (ec) return failed(ec);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return entries;
}

}  // namespace

Result<std::vector<FolderFile>> walk_folder(const fs::path& root) {
  // An explicit stack instead of recursion: a deep tree cannot exhaust the
  // call stack. Each frame is one directory being walked, with the position
  // of its next entry.
  struct Frame {
    fs::path relative;
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
  };
  std::vector<FolderFile> files;
  std::vector<Frame> stack;
  ZOF_TRY(auto top, list_sorted(root));
  stack.push_back(Frame{fs::path(), std::move(top)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry& entry = frame.entries[frame.next++];
    const fs::path name = entry.path().filename();
    const fs::path relative = frame.relative / name;
    std::error_code ec;
    const fs::file_status st = entry.symlink_status(ec);
    if (!ec && fs::is_symlink(st)) continue;
    if (!ec && fs::is_directory(st)) {
      ZOF_TRY(auto inner, list_sorted(root / relative));
      // `frame` may dangle after this push; it is not used again.
      stack.push_back(Frame{relative, std::move(inner)});
      continue;
    }
    files.push_back(FolderFile{relative, entry.path()});
  }
  return files;
}

Task<Result<ImportedFile>> import_file(std::shared_ptr<store::Store> store, fs::path path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) co_return Error("cannot stat file", os_cause(path, ec));
  // The store would refuse anything but a regular file too, but only after
  // opening it, and opening a FIFO waits for a writer that may never come.
  if (!fs::is_regular_file(st)) {
    co_return Error("failed to import file: '" + path.string() + "' is not a regular file");
  }
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) co_return Error("cannot stat file", os_cause(path, ec));

  auto importing = store->import_file_async(path, store::ImportMode::Reference);
  Result<store::TempTag> tag = co_await std::move(importing);
  if (!tag.ok()) co_return Error("failed to import file: " + tag.error().to_string());
  if (tag->empty()) co_return Error("import ended without producing a tag");
  ImportedFile out;
  out.hash = tag->hash().bytes;
  out.size = size;
  out.tag = std::move(tag).value();
  co_return std::move(out);
}

std::string workspace_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return std::string(kWorkspacePrefix) + std::to_string(app::current_process_id()) + "-" + std::to_string(nanos);
}

std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == ".." || fs::path(*last) == path.root_directory() || fs::path(*last) == path.root_name()) {
    return std::nullopt;
  }
  return last;
}

namespace {

// The path itself, without following a final link: its status as a link.
Result<fs::file_status> check_share_path(const fs::path& path, const std::string& path_text) {
  std::error_code ec;
  const fs::file_status link_status = fs::symlink_status(path, ec);
  if (ec || link_status.type() == fs::file_type::not_found || link_status.type() == fs::file_type::none) {
    return Error("cannot access '" + path_text + "': no such file");
  }
  if (fs::is_symlink(link_status)) return Error("sharing symlinks is not supported; pick the real file or folder");
  return link_status;
}

// The share's private folder and store, marked in use for the share's life.
struct Workspace {
  fs::path path;
  app::DirInUse in_use;
  std::shared_ptr<store::Store> store;
};

Task<Result<Workspace>> open_workspace(const fs::path& temp_dir) {
  const fs::path workspace = temp_dir / workspace_name();
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) co_return Error("cannot create sender workspace", os_cause(workspace, ec));
  app::DirInUse in_use(workspace);
  auto opening = store::Store::open_async(workspace);
  Result<std::shared_ptr<store::Store>> opened = co_await std::move(opening);
  if (!opened.ok()) co_return Error("cannot open sender store");
  co_return Workspace{workspace, std::move(in_use), std::move(opened).value()};
}

// What the import made: the share's description and the tags that keep its
// files alive until the collection holds them.
struct Imported {
  peer::PreparedShare share;
  std::vector<store::TempTag> tags;
};

Task<Result<Imported>> import_single_file(std::shared_ptr<store::Store> store, const fs::path& path,
                                          const std::optional<std::string>& name) {
  if (!name || !is_valid_utf8(*name)) co_return Error("filename must be valid UTF-8");
  Imported out;
  out.share.name = sendable_name(*name);
  auto importing = import_file(store, path);
  ZOF_CO_TRY(ImportedFile file, co_await std::move(importing));
  out.share.entries.push_back(peer::ShareEntry{out.share.name, file.hash, file.size});
  out.tags.push_back(std::move(file.tag));
  co_return out;
}

Task<Result<Imported>> import_folder(std::shared_ptr<store::Store> store, const fs::path& path,
                                     const std::optional<std::string>& name) {
  if (!name || !is_valid_utf8(*name)) co_return Error("folder name must be valid UTF-8");
  Imported out;
  out.share.name = sendable_name(*name);
  auto walking = run_blocking([path] { return walk_folder(path); });
  ZOF_CO_TRY(std::vector<FolderFile> files, co_await std::move(walking));
  // Entry names from the components of each relative path, so that a "\"
  // inside a name here is never taken for a separator.
  std::vector<std::vector<std::string>> relatives;
  relatives.reserve(files.size());
  for (const FolderFile& f : files) {
    std::vector<std::string> parts;
    for (const fs::path& part : f.relative) {
      parts.push_back(part.string());
      if (!is_valid_utf8(parts.back())) co_return Error("folder names must be valid UTF-8");
    }
    relatives.push_back(std::move(parts));
  }
  std::vector<std::string> entry_names = folder_entry_names(relatives);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto importing = import_file(store, files[i].absolute);
    ZOF_CO_TRY(ImportedFile file, co_await std::move(importing));
    out.share.entries.push_back(peer::ShareEntry{std::move(entry_names[i]), file.hash, file.size});
    out.tags.push_back(std::move(file.tag));
  }
  if (out.share.entries.empty()) co_return Error("folder '" + *name + "' has no files to share");
  co_return out;
}

// The steps of prepare_share; `bound_out` receives the endpoint once there is one.
Task<Result<app::PreparedShare>> prepare_steps(std::string path_text, TicketKind kind, app::EventSender events,
                                               ShareTimings timings, std::shared_ptr<net::Endpoint>& bound_out) {
  const fs::path path(path_text);
  ZOF_CO_TRY(const fs::file_status link_status, check_share_path(path, path_text));

  // Workspaces that earlier runs left behind go first.
  std::error_code temp_ec;
  const fs::path temp_dir = fs::temp_directory_path(temp_ec);
  if (!temp_ec) {
    auto pruning = run_blocking([temp_dir] { app::prune_stale_dirs(temp_dir, kWorkspacePrefix); });
    co_await std::move(pruning);
  }

  auto binding = peer::bind_endpoint(peer::read_fixed_port());
  Result<peer::BoundEndpoint> bound = co_await std::move(binding);
  if (!bound.ok()) co_return std::move(bound).error();
  std::shared_ptr<net::Endpoint> endpoint = bound->endpoint;
  bound_out = endpoint;

  if (temp_ec) co_return Error("cannot create sender workspace", Error(temp_ec.message()));
  auto opening = open_workspace(temp_dir);
  ZOF_CO_TRY(Workspace workspace, co_await std::move(opening));

  // File or folder (a link was refused above).
  std::error_code ec;
  const fs::file_status path_status = fs::status(path, ec);
  if (ec) co_return Error("cannot stat share path");
  const bool is_folder = fs::is_directory(path_status) && !fs::is_symlink(link_status);
  const std::optional<std::string> name = last_component(path);
  auto importing = is_folder ? import_folder(workspace.store, path, name)
                             : import_single_file(workspace.store, path, name);
  ZOF_CO_TRY(Imported imported, co_await std::move(importing));

  auto recording = run_blocking(
      [store = workspace.store, &imported] { return peer::build_share_record(*store, imported.share); });
  ZOF_CO_TRY(store::TempTag root_tag, co_await std::move(recording));
  imported.tags.clear();  // the collection's tag holds every file now
  const Bytes32 root = root_tag.hash().bytes;

  std::optional<app::EventSender> refresh_events;
  if (kind == TicketKind::Full) refresh_events = events;
  Serving serving = start_serving(endpoint, workspace.store, root, std::move(events));

  // Online, or not yet: the ticket is made either way.
  auto waiting = endpoint->wait_online(timings.online_wait);
  if (Status online = co_await std::move(waiting); !online.ok()) {
    diag("endpoint online probe timed out after " + duration_text(timings.online_wait) + "; continuing");
  }
  std::string ticket = make_share_ticket(endpoint->addr(), root, kind);
  std::string fingerprint = to_hex(endpoint->id());

  auto share = std::make_unique<ServedShare>();
  // Full tickets follow the endpoint's address.
  if (refresh_events) share->refresh = start_ticket_refresh(endpoint, root, ticket, std::move(*refresh_events));
  share->router = std::move(serving.router);
  share->events = std::move(serving.events);
  share->blobs = std::move(serving.blobs);
  share->store = std::move(workspace.store);
  share->workspace = workspace.path;
  share->workspace_in_use.emplace(std::move(workspace.in_use));
  share->root_tag = std::move(root_tag);

  app::PreparedShare out;
  out.handle = app::ShareHandle(std::move(share));
  out.result = app::ShareResult{std::move(ticket), std::move(fingerprint), bound->fixed_port_in_use};
  co_return std::move(out);
}

}  // namespace

Task<Result<app::PreparedShare>> prepare_share(std::string path_text, TicketKind kind, app::EventSender events,
                                               ShareTimings timings) {
  std::shared_ptr<net::Endpoint> endpoint;
  auto preparing = prepare_steps(std::move(path_text), kind, std::move(events), timings, endpoint);
  Result<app::PreparedShare> prepared = co_await std::move(preparing);
  if (!prepared.ok() && endpoint) {
    // A failed preparation closes its endpoint before it answers, so that
    // nothing of it is still running when the caller goes on.
    auto closing = endpoint->close(timings.router_shutdown);
    co_await std::move(closing);
  }
  co_return prepared;
}

}  // namespace zof::share
