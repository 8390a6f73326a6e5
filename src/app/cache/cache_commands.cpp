/*
 * Turns cache figures into JSON and finds the cache root. get_cache_info resolves the root first
 * and measures only if that worked.
 */
#include "app/cache/cache_commands.hpp"

namespace zof::app {

json::object to_json(const CacheInfo& info) {
  json::object o;
  // Serialized keys follow insertion order, so swapping these assignments changes the output text.
  o["bytes"] = info.bytes;
  o["caches"] = info.caches;
  return o;
}

json::object to_json(const ClearResult& r) {
  json::object o;
  o["freedBytes"] = r.freed_bytes;
  o["removed"] = r.removed;
  return o;
}

// Only joins the names; the folder need not exist.
std::filesystem::path cache_root_of(const std::filesystem::path& app_data) { return app_data / "blobs"; }

Result<std::filesystem::path> resolve_cache_root(const AppDataResolver& app_data) {
  auto dir = app_data();
  if (!dir.ok()) return Error("cannot locate app data: " + dir.error().to_string());
  return cache_root_of(*dir);
}

Result<json::object> get_cache_info(const AppDataResolver& app_data) {
  ZOF_TRY(auto root, resolve_cache_root(app_data));
  return to_json(cache_info(root));
}

}  // namespace zof::app
