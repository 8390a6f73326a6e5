#include "app/export/export_share.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "app/export/names.hpp"
#include "app/export/platform.hpp"
#include "base/diag.hpp"

namespace zof::app {
namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Error os_error(const std::error_code& ec) { return Error(ec.message()); }

std::uint64_t unix_nanos() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

void remove_tree_reporting(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) diagf("staging cleanup failed: ", ec.message());
}

// Leftovers of an export that crashed: folders only, links are skipped.
void remove_old_staging(const fs::path& save_dir) {
  std::error_code ec;
  fs::directory_iterator it(save_dir, ec), end;
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) diagf("staging cleanup failed: ", ec.message());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind(kStagingPrefix, 0) != 0) continue;
    std::error_code st_ec;
    if (!fs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    remove_tree_reporting(it->path());
  }
}

Result<fs::path> create_staging(const fs::path& save_dir) {
  std::uint64_t pid = current_process_id();
  std::uint64_t nanos = unix_nanos();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    fs::path p = save_dir / staging_dir_name(pid, nanos, attempt);
    if (something_at(p)) continue;
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Error("cannot create staging dir", os_error(ec));
    return p;
  }
  return Error("cannot create a unique staging dir");
}

// The common start: the save folder exists, is a real folder, and holds no
// staging leftovers.
Status prepare_save_dir(const TransferDetails& details, const fs::path& save_dir) {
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

// Moves `from` into dir under the first free candidate of name. Nothing when
// all 100 candidates are taken.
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

Task<Status> export_blob_checked(BlobExporter& store, const Bytes32& hash, const fs::path& target) {
  auto exporting = store.export_blob(hash, target, {});
  Result<ExportEnd> end = co_await std::move(exporting);
  if (!end.ok()) co_return Error("export failed: " + end.error().to_string());
  if (*end != ExportEnd::Completed) co_return Error("export ended without completion");
  co_return Status{};
}

Task<Result<std::string>> export_single(const TransferDetails& details, BlobExporter& store, const fs::path& save_dir) {
  if (details.files.size() != 1) co_return Error("share contents are inconsistent");
  ZOF_CO_TRY(fs::path staging, create_staging(save_dir));
  Result<std::string> outcome = Error("export failed");
  fs::path temp = staging / details.name;
  auto exporting = export_blob_checked(store, details.files[0].hash, temp);
  Status exported = co_await std::move(exporting);
  if (!exported.ok()) {
    outcome = std::move(exported).error();
  } else {
    auto moved = move_to_free_name(temp, save_dir, details.name);
    if (!moved.ok()) {
      outcome = std::move(moved).error();
    } else if (!*moved) {
      outcome = Error("could not find a free name for '" + details.name + "' after 100 attempts");
    } else {
      outcome = (*moved)->filename().string();
    }
  }
  remove_tree_reporting(staging);
  co_return outcome;
}

Result<fs::path> reserve_top_folder(const fs::path& save_dir, const std::string& name) {
  for (unsigned n = 0; n < kNameCandidates; ++n) {
    fs::path candidate = save_dir / free_name_candidate(name, n);
    std::error_code ec;
    bool created = fs::create_directory(candidate, ec);
    if (created) return candidate;
    // Not created without an error: a folder is there already.
    if (!ec || ec == std::errc::file_exists) continue;
    return os_error(ec);
  }
  return Error("could not find a free folder name after 100 attempts");
}

// Fills the reserved folder; a failed export or move removes it again, a
// failure to create parent folders leaves it as it is.
Task<Status> fill_folder(const TransferDetails& details, BlobExporter& store, const fs::path& reserved,
                         const fs::path& staging) {
  unsigned counter = 0;
  for (const FileEntry& file : details.files) {
    fs::path target = reserved;
    for (std::string_view part : split_entry_name(file.path)) target /= fs::path(std::string(part));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return Error("cannot create save folder", os_error(ec));

    fs::path temp = staging / ("file-" + std::to_string(++counter));
    auto exporting = export_blob_checked(store, file.hash, temp);
    Status exported = co_await std::move(exporting);
    Status placed;
    if (!exported.ok()) {
      placed = std::move(exported).error();
    } else {
      auto moved = move_to_free_name(temp, target.parent_path(), target.filename().string());
      if (!moved.ok()) {
        placed = std::move(moved).error();
      } else if (!*moved) {
        placed = Error("could not find a free file name after 100 attempts");
      }
    }
    if (!placed.ok()) {
      std::error_code rm_ec;
      fs::remove_all(reserved, rm_ec);
      co_return placed;
    }
  }
  co_return Status{};
}

Task<Result<std::string>> export_folder(const TransferDetails& details, BlobExporter& store, const fs::path& save_dir) {
  for (const FileEntry& file : details.files) {
    if (file.path.empty()) co_return Error("sender provided an empty file name");
    if (!is_safe_entry_name(file.path)) co_return Error("sender provided an unsafe file name");
  }
  ZOF_CO_TRY(fs::path reserved, reserve_top_folder(save_dir, details.name));
  auto staging = create_staging(save_dir);
  if (!staging.ok()) {
    // Nothing was put into the reserved folder yet; do not leave it empty behind.
    std::error_code ec;
    fs::remove(reserved, ec);
    co_return std::move(staging).error();
  }
  auto filling = fill_folder(details, store, reserved, *staging);
  Status filled = co_await std::move(filling);
  remove_tree_reporting(*staging);
  if (!filled.ok()) co_return std::move(filled).error();
  co_return reserved.filename().string();
}

}  // namespace

Task<Result<std::string>> export_share(const TransferDetails& details, BlobExporter& store, const fs::path& save_dir) {
  ZOF_CO_CHECK(prepare_save_dir(details, save_dir));
  if (details.is_folder) {
    auto task = export_folder(details, store, save_dir);
    co_return co_await std::move(task);
  }
  auto task = export_single(details, store, save_dir);
  co_return co_await std::move(task);
}

}  // namespace zof::app
