#include "app/export/export_share.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "app/export/folder_plan.hpp"
#include "app/export/names.hpp"
#include "app/export/platform.hpp"
#include "app/export/staging.hpp"
#include "base/diag.hpp"

namespace zof::app {
namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Error os_error(const std::error_code& ec) { return Error(ec.message()); }

// The common start: the save folder exists, is a real folder, and holds no
// staging leftovers of ours.
Status prepare_save_dir(const ShareLayout& details, const fs::path& save_dir) {
  if (!is_normal_component(details.metadata_name) || !is_normal_component(details.name)) {
    return Error("sender provided an unsafe file name");
  }
  if (!something_at(save_dir)) {
    std::error_code ec;
    fs::create_directories(save_dir, ec);
    if (ec) return Error("cannot create save folder", os_error(ec));
  }
  std::error_code ec;
  fs::file_status st = fs::symlink_status(save_dir, ec);
  if (ec || !fs::is_directory(st)) return Error("save path is not a folder");
  remove_old_staging(save_dir);
  return {};
}

// Moves the file or folder `from` into dir under the first free candidate of
// name. Nothing when all 100 candidates are taken.
Result<std::optional<fs::path>> move_to_free_name(const fs::path& from, const fs::path& dir, const std::string& name) {
  for (unsigned n = 0; n < kNameCandidates; ++n) {
    fs::path candidate = dir / free_name_candidate(name, n);
    if (n > 0 && something_at(candidate)) continue;
    std::error_code ec;
    switch (move_no_replace(from, candidate, ec)) {
      case MoveResult::Moved:
        return std::optional<fs::path>(candidate);
      case MoveResult::TargetExists:
        continue;
      case MoveResult::Failed:
        return os_error(ec);
    }
  }
  return std::optional<fs::path>();
}

// A file that is the store's own file of its blob (ExportEnd::Linked), and
// where it is: inside the staging folder until it is in its final place.
struct LinkedFile {
  Bytes32 hash{};
  fs::path path;
};

// Exports one blob to `target`; true when the store linked its own file
// there. A blob the share has linked once is copied for its other files:
// two of the user's files never share one inode.
Task<Result<bool>> export_blob_checked(BlobExporter& store, const Bytes32& hash, const fs::path& target,
                                       bool may_link) {
  auto exporting = may_link ? store.export_blob_linked(hash, target, {}) : store.export_blob(hash, target, {});
  Result<ExportEnd> end = co_await std::move(exporting);
  if (!end.ok()) co_return Error("export failed: " + end.error().to_string());
  if (*end == ExportEnd::EndedEarly) co_return Error("export ended without completion");
  co_return *end == ExportEnd::Linked;
}

// Once everything is in its final place the store lets go of the files it
// linked. A failure there is not the export's: the files are the user's
// either way, and the store forgets those blobs (fetched again if ever needed).
Task<void> hand_over(BlobExporter& store, const std::vector<LinkedFile>& linked) {
  for (const LinkedFile& f : linked) {
    auto adopting = store.adopt_export(f.hash, f.path);
    Status adopted = co_await std::move(adopting);
    if (!adopted.ok()) diagf("export: ", adopted.error().to_string());
  }
}

Task<Result<std::string>> export_single(const ShareLayout& details, BlobExporter& store, const fs::path& save_dir,
                                        const std::string& name) {
  if (details.files.size() != 1) co_return Error("share contents are inconsistent");
  ZOF_CO_TRY(fs::path staging, create_staging(save_dir));
  Result<std::string> outcome = Error("export failed");
  // A temporary name, as for a folder's files: the share's own name could be
  // the staging marker's.
  fs::path temp = staging / "file-1";
  const Bytes32 hash = details.files[0].hash;
  auto exporting = export_blob_checked(store, hash, temp, true);
  Result<bool> exported = co_await std::move(exporting);
  std::vector<LinkedFile> linked;
  if (!exported.ok()) {
    outcome = std::move(exported).error();
  } else {
    auto moved = move_to_free_name(temp, save_dir, name);
    if (!moved.ok()) {
      outcome = std::move(moved).error();
    } else if (!*moved) {
      outcome = Error("could not find a free name for '" + name + "' after 100 attempts");
    } else {
      outcome = (*moved)->filename().string();
      if (*exported) linked.push_back({hash, **moved});
    }
  }
  // A linked file that did not reach its place goes with the staging folder,
  // which leaves the store's file as it was.
  remove_staging(staging);
  auto handing = hand_over(store, linked);
  co_await std::move(handing);
  co_return outcome;
}

// The folder is built in staging and moved into place whole at the end; a
// save folder that holds all 100 of its names is found out before that work.
bool some_candidate_free(const fs::path& save_dir, const std::string& name) {
  for (unsigned n = 0; n < kNameCandidates; ++n) {
    if (!something_at(save_dir / free_name_candidate(name, n))) return true;
  }
  return false;
}

// Fills `folder` (inside the staging folder): each file is exported under a
// temporary name and then moved to its planned place. The files the store
// linked are added to `linked` by their place relative to `folder`.
Task<Status> fill_folder(const ShareLayout& details, BlobExporter& store, const std::vector<std::string>& plan,
                         const fs::path& staging, const fs::path& folder, std::vector<LinkedFile>& linked) {
  unsigned counter = 0;
  std::set<Bytes32> seen;
  for (std::size_t i = 0; i < details.files.size(); ++i) {
    fs::path target = folder;
    for (std::string_view part : split_entry_name(plan[i])) target /= fs::path(std::string(part));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return Error("cannot create save folder", os_error(ec));

    fs::path temp = staging / ("file-" + std::to_string(++counter));
    const Bytes32& hash = details.files[i].hash;
    auto exporting = export_blob_checked(store, hash, temp, seen.insert(hash).second);
    ZOF_CO_TRY(bool was_linked, co_await std::move(exporting));
    // The plan keeps names apart; a file system that takes two of them for
    // one (letter case) still gets no file replaced.
    auto moved = move_to_free_name(temp, target.parent_path(), target.filename().string());
    if (!moved.ok()) co_return std::move(moved).error();
    if (!*moved) co_return Error("could not find a free file name after 100 attempts");
    if (was_linked) linked.push_back({hash, (*moved)->lexically_relative(folder)});
  }
  co_return Status{};
}

Task<Result<std::string>> export_folder(const ShareLayout& details, BlobExporter& store, const fs::path& save_dir,
                                        const std::string& name) {
  for (const FileEntry& file : details.files) {
    if (file.path.empty()) co_return Error("sender provided an empty file name");
    if (!is_safe_entry_name(file.path)) co_return Error("sender provided an unsafe file name");
  }
  ZOF_CO_TRY(std::vector<std::string> plan, plan_folder(details.files));
  if (!some_candidate_free(save_dir, name)) co_return Error("could not find a free folder name after 100 attempts");
  ZOF_CO_TRY(fs::path staging, create_staging(save_dir));

  Result<std::string> outcome = Error("export failed");
  const fs::path folder = staging / "folder";
  std::vector<LinkedFile> linked;
  std::vector<LinkedFile> placed;
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) {
    outcome = Error("cannot create staging dir", os_error(ec));
  } else {
    auto filling = fill_folder(details, store, plan, staging, folder, linked);
    Status filled = co_await std::move(filling);
    if (!filled.ok()) {
      outcome = std::move(filled).error();
    } else {
      auto moved = move_to_free_name(folder, save_dir, name);
      if (!moved.ok()) {
        outcome = std::move(moved).error();
      } else if (!*moved) {
        outcome = Error("could not find a free folder name after 100 attempts");
      } else {
        outcome = (*moved)->filename().string();
        for (const LinkedFile& f : linked) placed.push_back({f.hash, **moved / f.path});
      }
    }
  }
  // Whatever happened, nothing of a failed export is under a final name:
  // it is all in the staging folder, which goes now (and with it any link
  // to a store's file, which leaves that file as it was).
  remove_staging(staging);
  auto handing = hand_over(store, placed);
  co_await std::move(handing);
  co_return outcome;
}

}  // namespace

Task<Result<std::string>> export_share(const ShareLayout& details, BlobExporter& store, const fs::path& save_dir) {
  ZOF_CO_CHECK(prepare_save_dir(details, save_dir));
  const std::string name = saved_item_name(details.name);
  if (details.is_folder) {
    auto task = export_folder(details, store, save_dir, name);
    co_return co_await std::move(task);
  }
  auto task = export_single(details, store, save_dir, name);
  co_return co_await std::move(task);
}

}  // namespace zof::app
