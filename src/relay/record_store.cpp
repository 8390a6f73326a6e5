#include "relay/record_store.hpp"

#include <algorithm>

namespace zof::relay {

bool RecordStore::take_token(const std::string& client, SteadyTime now) {
  if (buckets_.size() >= options_.max_tracked_clients && buckets_.find(client) == buckets_.end()) {
    // Forget every client at once rather than track without bound: for a
    // moment everyone gets a full burst again, which is harmless.
    buckets_.clear();
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{options_.publish_burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(options_.publish_burst, b.tokens + std::max(0.0, secs) * options_.publishes_per_second);
    b.last = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void RecordStore::evict_expired(SystemTime now) {
  std::erase_if(records_, [&](const auto& kv) { return now >= kv.second.expires; });
}

RecordStore::PutResult RecordStore::put(const net::EndpointId& path_id, ByteSpan record, const std::string& client,
                                        SystemTime now, SteadyTime steady_now, std::string* why) {
  if (!take_token(client, steady_now)) return PutResult::RateLimited;
  auto verified = net::verify_record(record, now);
  if (!verified.ok() || verified->addr.id != path_id) {
    if (why != nullptr) *why = verified.ok() ? "the record is another endpoint's" : verified.error().to_string();
    return PutResult::Invalid;
  }
  auto it = records_.find(path_id);
  if (it != records_.end()) {
    if (verified->signed_at <= it->second.signed_at) return PutResult::Older;
  } else if (records_.size() >= options_.max_records) {
    evict_expired(now);
    if (records_.size() >= options_.max_records) return PutResult::Full;
  }
  records_[path_id] = Stored{Bytes(record.begin(), record.end()), verified->signed_at,
                             verified->signed_at + verified->ttl};
  return PutResult::Stored;
}

std::optional<Bytes> RecordStore::get(const net::EndpointId& id, SystemTime now) const {
  auto it = records_.find(id);
  if (it == records_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.record;
}

}  // namespace zof::relay
