/*
 * Counts registrations per directory in one process-wide map behind a mutex. A DirInUse adds one
 * under its normalized path when built and takes it off when destroyed.
 */
#include "app/cache/in_use.hpp"

#include <map>
#include <mutex>
#include <string>

namespace zof::app {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, int> counts;
};

Registry& registry() {
  static Registry r;
  return r;
}

// One spelling per directory, so "a/b" and "a/./b/" meet.
std::string key_of(const std::filesystem::path& dir) {
  // Works on the text alone, so the directory need not exist.
  std::string k = dir.lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

DirInUse::DirInUse(std::filesystem::path dir) : dir_(std::move(dir)) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  ++r.counts[key_of(dir_)];
}

// The registration changes hands without touching the count; the source goes inactive so its
// destructor takes nothing off.
DirInUse::DirInUse(DirInUse&& o) noexcept : dir_(std::move(o.dir_)), active_(o.active_) { o.active_ = false; }

DirInUse::~DirInUse() {
  if (!active_) return;
  Registry& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.counts.find(key_of(dir_));
  // Erasing at zero matters because dir_in_use looks for the key, not the number.
  if (it != r.counts.end() && --it->second == 0) r.counts.erase(it);
}

bool dir_in_use(const std::filesystem::path& dir) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  return r.counts.count(key_of(dir)) != 0;
}

}  // namespace zof::app
