#include "app/export/staging.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "app/export/names.hpp"
#include "app/export/platform.hpp"
#include "base/diag.hpp"

namespace zof::app {
namespace fs = std::filesystem;
namespace {

// The marker's whole content for a folder of this identity.
std::string marker_text(const std::string& identity) { return "zof staging folder " + identity + "\n"; }

std::uint64_t unix_nanos() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Status write_marker(const fs::path& staging) {
  // Without an identity the folder can never prove itself later; it still
  // serves this export, and a crash would leave it for the user.
  std::string text = marker_text(folder_identity(staging).value_or("unknown"));
  std::ofstream out(staging / kStagingMarker, std::ios::binary);
  out << text;
  out.close();
  if (!out) return Error("cannot write '" + (staging / kStagingMarker).string() + "'");
  return {};
}

// True when dir holds a marker that names dir itself.
bool proves_ours(const fs::path& dir) {
  std::optional<std::string> identity = folder_identity(dir);
  if (!identity) return false;
  const std::string want = marker_text(*identity);
  const fs::path marker = dir / kStagingMarker;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec)) || ec) return false;
  // Read one byte more than the marker can hold: a longer file is none.
  std::ifstream in(marker, std::ios::binary);
  std::string text(want.size() + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text == want;
}

}  // namespace

Result<fs::path> create_staging(const fs::path& save_dir) {
  const std::uint64_t pid = current_process_id();
  const std::uint64_t nanos = unix_nanos();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    fs::path p = save_dir / staging_dir_name(pid, nanos, attempt);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) continue;
    // Not created without an error: something is there after all.
    if (!fs::create_directory(p, ec)) {
      if (!ec || ec == std::errc::file_exists) continue;
      return Error("cannot create staging dir", Error(ec.message()));
    }
    if (Status marked = write_marker(p); !marked.ok()) {
      remove_staging(p);
      return Error("cannot create staging dir", std::move(marked).error());
    }
    return p;
  }
  return Error("cannot create a unique staging dir");
}

void remove_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) diagf("staging cleanup failed: ", ec.message());
}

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
    if (proves_ours(it->path())) remove_staging(it->path());
  }
}

}  // namespace zof::app
