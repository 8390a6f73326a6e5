// The cache commands' answers as JSON: get_cache_info {"bytes","caches"} and
// clear_cache {"freedBytes","removed"}, keys in this order.
#pragma once

#include "app/cache/app_data.hpp"
#include "app/cache/cache.hpp"
#include "base/json.hpp"

namespace zof::app {

json::object to_json(const CacheInfo& info);
json::object to_json(const ClearResult& r);

// get_cache_info: takes no lock; a missing cache root is an empty cache.
Result<json::object> get_cache_info(const AppDataResolver& app_data);

// "cannot locate app data: <error>" when the resolver fails.
Result<std::filesystem::path> resolve_cache_root(const AppDataResolver& app_data);

}  // namespace zof::app
