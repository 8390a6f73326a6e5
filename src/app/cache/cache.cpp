/*
 * Measures, prunes, evicts and clears the ticket directories below a cache root. Each of these
 * operations on the root works on a snapshot from list_entries, which pairs a directory with its
 * age and, when asked, its size. Upkeep prunes by age, then lists again and evicts by total size,
 * and both steps pass over directories registered as in use. A failed deletion becomes a
 * diagnostic line and the loop moves on.
 */
#include "app/cache/cache.hpp"

#include <algorithm>
#include <system_error>

#include "app/cache/in_use.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"

namespace zof::app {
namespace fs = std::filesystem;

namespace {

// symlink_status describes the link itself, so a link to a directory fails this test, as does an
// entry whose status cannot be read.
bool is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_status st = entry.symlink_status(ec);
  return !ec && fs::is_directory(st);
}

bool has_prefix(const std::string& name, std::string_view prefix) {
  return name.size() >= prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix;
}

// remove_all never follows links: a link below the entry is removed, not its target.
bool delete_tree(const fs::path& dir, std::error_code& ec) {
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

std::uint64_t measure_dir(const fs::path& dir) {
  std::uint64_t total = 0;
  // An explicit stack: a deeply nested tree cannot exhaust the call stack.
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec), end;
    if (ec) continue;  // unreadable directories are skipped
    // A listing that fails midway keeps the sizes added so far.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      fs::file_status st = it->symlink_status(st_ec);
      if (st_ec) continue;
      if (fs::is_directory(st)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        std::error_code size_ec;
        std::uintmax_t size = it->file_size(size_ec);
        if (!size_ec) total = sat_add(total, static_cast<std::uint64_t>(size));
      }
    }
  }
  return total;
}

std::chrono::nanoseconds dir_age(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::file_time_type mtime = fs::last_write_time(dir, ec);
  // An unreadable time counts as brand new, which keeps the directory out of both pruning and
  // eviction.
  if (ec) return std::chrono::nanoseconds{0};
  auto age = now - mtime;
  if (age.count() < 0) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

std::vector<CacheEntry> list_entries(const fs::path& folder, std::string_view prefix, bool measure) {
  std::vector<CacheEntry> out;
  // One "now" for the whole listing, so equal times give equal ages.
  const fs::file_time_type now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!has_prefix(name, prefix) || !is_real_dir(*it)) continue;
    CacheEntry e;
    e.path = it->path();
    e.name = std::move(name);
    // The directory's own time moves when names directly in it are added or removed, not when a
    // file below it merely grows.
    e.age = dir_age(e.path, now);
    // Without measuring, size stays 0 and no tree is walked; pruning needs only the age.
    if (measure) e.size = measure_dir(e.path);
    out.push_back(std::move(e));
  }
  return out;
}

void prune_stale_dirs(const fs::path& folder, std::string_view prefix) {
  for (const CacheEntry& e : list_entries(folder, prefix, /*measure=*/false)) {
    // Exactly 604800 seconds is still kept; the age must exceed the limit.
    if (e.age <= kPruneAge || dir_in_use(e.path)) continue;
    std::error_code ec;
    if (!delete_tree(e.path, ec)) diagf("pruning ", e.path.string(), " failed: ", ec.message());
  }
}

// Marks first, deletes afterwards. With 1.5 GiB entries aged 3 h, 2 h and 10 min the total goes
// from 4.5 to 3 to 1.5 GiB, so the two oldest are marked and the loop stops.
void evict_cache(const fs::path& cache_root) {
  std::vector<CacheEntry> entries = list_entries(cache_root, kTicketDirPrefix);
  std::sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
    if (a.age != b.age) return a.age > b.age;
    return a.name < b.name;
  });
  std::uint64_t total = 0;
  for (const CacheEntry& e : entries) total = sat_add(total, e.size);
  std::vector<const CacheEntry*> marked;
  for (const CacheEntry& e : entries) {
    if (total <= kEvictionThreshold) break;
    if (e.age < kEvictionMinAge || dir_in_use(e.path)) continue;
    // The size comes off when an entry is marked, so a deletion that fails later does not cost a
    // younger entry its place.
    total = sat_sub(total, e.size);
    // Points into entries, which must not be changed or resized until the deletions are done.
    marked.push_back(&e);
  }
  for (const CacheEntry* e : marked) {
    std::error_code ec;
    if (!delete_tree(e->path, ec)) diagf("cache eviction of ", e->path.string(), " failed: ", ec.message());
  }
}

void run_cache_upkeep(const fs::path& cache_root) {
  // Pruning goes first so that expired directories no longer count towards the total that eviction
  // compares.
  prune_stale_dirs(cache_root, kTicketDirPrefix);
  evict_cache(cache_root);
}

CacheInfo cache_info(const fs::path& cache_root) {
  CacheInfo info;
  for (const CacheEntry& e : list_entries(cache_root, kTicketDirPrefix)) {
    info.bytes = sat_add(info.bytes, e.size);
    // Stops at the largest 32-bit value instead of wrapping to 0.
    if (info.caches < 0xffffffffu) ++info.caches;
  }
  return info;
}

ClearResult clear_cache_entries(const fs::path& cache_root) {
  ClearResult r;
  // Registrations in use are not consulted here; the caller's exclusive lock is what keeps running
  // work out.
  for (const CacheEntry& e : list_entries(cache_root, kTicketDirPrefix)) {
    std::error_code ec;
    if (!delete_tree(e.path, ec)) {
      diagf("cache clear of ", e.path.string(), " failed");
      continue;
    }
    r.freed_bytes = sat_add(r.freed_bytes, e.size);
    if (r.removed < 0xffffffffu) ++r.removed;
  }
  return r;
}

}  // namespace zof::app
