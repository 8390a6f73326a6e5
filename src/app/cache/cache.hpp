// The transfer cache: one "ticket-<root hash>" directory per ticket below the
// cache root. Only real directories with that prefix count; files, links and
// other directories are never measured, counted, pruned, evicted or cleared,
// and links are never followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zof::app {

inline constexpr std::string_view kTicketDirPrefix = "ticket-";
inline constexpr std::chrono::seconds kPruneAge{604800};       // more than 7 days
inline constexpr std::uint64_t kEvictionThreshold = 2147483648;  // above 2 GiB
inline constexpr std::chrono::seconds kEvictionMinAge{3600};    // younger is never evicted

struct CacheEntry {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  std::chrono::nanoseconds age{0};
};

// Sum of the sizes of every file below dir (links not followed, unreadable
// directories skipped, saturating).
std::uint64_t measure_dir(const std::filesystem::path& dir);

// now minus dir's modification time; 0 for a time in the future.
std::chrono::nanoseconds dir_age(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// The real directories directly in folder whose names start with prefix,
// measured. A folder that cannot be listed gives none.
std::vector<CacheEntry> list_entries(const std::filesystem::path& folder, std::string_view prefix,
                                     bool measure = true);

// Deletes the real directories in folder named prefix… that are more than
// seven days old. Failures are diagnostic lines only.
void prune_stale_dirs(const std::filesystem::path& folder, std::string_view prefix);

// Deletes the oldest entries of one hour or more while the cache is above
// 2 GiB. Failures are diagnostic lines only.
void evict_cache(const std::filesystem::path& cache_root);

// The upkeep that starts every preview and download: prune, then evict.
void run_cache_upkeep(const std::filesystem::path& cache_root);

struct CacheInfo {
  std::uint64_t bytes = 0;
  std::uint32_t caches = 0;
};
CacheInfo cache_info(const std::filesystem::path& cache_root);

struct ClearResult {
  std::uint64_t freed_bytes = 0;
  std::uint32_t removed = 0;
};
// Deletes every entry; the caller holds the cache lock exclusively.
ClearResult clear_cache_entries(const std::filesystem::path& cache_root);

}  // namespace zof::app
