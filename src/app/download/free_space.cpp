/*
 * Judges whether a file system has room for a download and words the refusal. check_free_space
 * first climbs to a folder that exists, asks the given reader for the free bytes there, and
 * compares them with a byte count that the two *_space_needed functions can supply. Because the
 * reader is a parameter, system_free_space can be swapped for fixed readings.
 */
#include "app/download/free_space.hpp"

#include <cstdio>
#include <system_error>

#include "base/text.hpp"

namespace zof::app {
namespace fs = std::filesystem;

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  double value = 0;
  const char* unit = "";
  if (bytes < kMiB) {
    value = static_cast<double>(bytes) / static_cast<double>(kKiB), unit = "KB";
  } else if (bytes < kGiB) {
    value = static_cast<double>(bytes) / static_cast<double>(kMiB), unit = "MB";
  } else {
    value = static_cast<double>(bytes) / static_cast<double>(kGiB), unit = "GB";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

fs::path nearest_existing(const fs::path& path) {
  fs::path p = path;
  // Each step drops one component, so this ends after at most that many.
  while (!p.empty()) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    fs::path parent = p.parent_path();
    // A root is its own parent; without this break a missing root would loop forever.
    if (parent == p) break;
    p = std::move(parent);
  }
  // "a/b" shrinks to "a" and then to the empty path, which stands for the current folder.
  return p.empty() ? fs::path(".") : p;
}

Result<std::uint64_t> system_free_space(const fs::path& existing) {
  std::error_code ec;
  fs::space_info info = fs::space(existing, ec);
  if (ec) return Error(ec.message());
  return static_cast<std::uint64_t>(info.available);
}

Status check_free_space(SpacePlace place, const fs::path& path, std::uint64_t needed, const FreeSpaceReader& reader) {
  auto free = reader(nearest_existing(path));
  if (!free.ok()) return Error("cannot read free disk space", std::move(free).error());
  if (*free >= needed) return {};
  const char* where = place == SpacePlace::SaveFolder ? "in the save folder" : "in the download cache";
  return Error("Not enough free space " + std::string(where) + " (" + path.string() + "): need about " +
               format_size(needed) + ", only " + format_size(*free) + " available.");
}

std::uint64_t save_space_needed(std::uint64_t total) { return sat_mul(total, 2); }

std::uint64_t cache_space_needed(std::uint64_t total, std::uint64_t cached) {
  // 1600 total with 600 cached needs 1000 + 100 = 1100; more cached than total counts as nothing
  // left to fetch, leaving the sixteenth.
  return sat_add(sat_sub(total, cached), total / 16);
}

}  // namespace zof::app
