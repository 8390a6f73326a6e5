// Endpoint records from relays and the local network. Two ways in: the bytes
// as a whole record (what anyone can send: mostly the signature check), and
// the bytes as the part after the id of a record that carries a valid
// signature (what an endpoint could sign: the layout and freshness checks).
// Whatever verifies must hold what a record may hold.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/endpoint_record.hpp"

namespace {

void check(zof::ByteSpan record) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'000'000'000));
  auto r = zof::net::verify_record(record, now);
  if (!r.ok()) return;
  if (r->addr.direct_addresses.size() > zof::net::kMaxRecordAddrs) __builtin_trap();
  if (r->ttl.count() < 1 || r->ttl.count() > zof::net::kMaxRecordTtl) __builtin_trap();
  if (r->addr.relay_url && !r->addr.relay_url->starts_with("https://")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zof::ByteSpan in(data, size);
  (void)zof::net::peek_record_id(in);
  check(in);
  if (size > zof::net::kMaxRecordSize) return 0;
  static const auto identity = zof::net::Identity::generate();
  zof::Bytes body{1};
  body.insert(body.end(), identity->id().begin(), identity->id().end());
  body.insert(body.end(), data, data + size);
  check(zof::net::sign_record_body(*identity, body));
  return 0;
}
