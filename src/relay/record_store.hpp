// The relay's store of endpoint records (net/endpoint_record.hpp) for
// discovery by endpoint id: PUT /records/<id> stores the record its endpoint
// signed, GET /records/<id> hands it out while it is fresh.
//
// Bounded: at most max_records records (expired ones make room first; when
// every record is fresh, a new id is refused), and each client address may
// publish at most `burst` records at once, refilled at `per_second`. A record
// replaces the stored one of its id only when it was signed later, so an old
// record replayed to the relay changes nothing.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/endpoint_record.hpp"
#include "net/types.hpp"

namespace zof::relay {

struct RecordStoreOptions {
  std::size_t max_records = 100000;
  // Per client address. Generous, since many endpoints may share one
  // address (a carrier-grade NAT): what bounds the store is max_records, and
  // a publish costs one signature check, less than the TLS handshake before it.
  double publishes_per_second = 10.0;
  double publish_burst = 100.0;
  std::size_t max_tracked_clients = 10000;
};

class RecordStore {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit RecordStore(RecordStoreOptions options = {}) : options_(options) {}

  enum class PutResult : std::uint8_t { Stored, Older, Invalid, Full, RateLimited };
  // `path_id` is the id the request named; the record must be that id's.
  // `why` gets the reason of an Invalid.
  PutResult put(const net::EndpointId& path_id, ByteSpan record, const std::string& client, SystemTime now,
                SteadyTime steady_now, std::string* why = nullptr);
  // The fresh record of id, if any.
  std::optional<Bytes> get(const net::EndpointId& id, SystemTime now) const;
  std::size_t size() const { return records_.size(); }

 private:
  struct Stored {
    Bytes record;
    SystemTime signed_at;
    SystemTime expires;
  };
  struct Bucket {
    double tokens = 0;
    SteadyTime last{};
  };
  bool take_token(const std::string& client, SteadyTime now);
  void evict_expired(SystemTime now);

  RecordStoreOptions options_;
  std::map<net::EndpointId, Stored> records_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zof::relay
