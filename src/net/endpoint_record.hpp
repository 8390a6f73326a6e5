// Signed endpoint records: what discovery by endpoint id publishes and hands
// out. An endpoint signs its own record with its key, so whoever stores or
// passes a record on (a relay, a host on the LAN) can neither forge nor
// alter one; a lookup takes only records whose signature and freshness check
// out.
//
//   record    = version[1] (1) | endpoint id[32] | signed at[8] (Unix ms,
//               big-endian) | ttl[4] (seconds, big-endian, 1..86400)
//               | relay url length[1] | relay url (0..255 bytes, https://)
//               | address count[1] (0..16) | count x address | signature[64]
//   address   = family[1] (4 or 6) | ip[4 or 16] | port[2, big-endian]
//   signature = Ed25519(endpoint key, "zof endpoint record v1" 0x00 | record
//               before the signature)
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/identity.hpp"
#include "net/types.hpp"

namespace zof::net {

inline constexpr std::size_t kMaxRecordAddrs = 16;
inline constexpr std::size_t kMaxRecordSize = 1 + 32 + 8 + 4 + 1 + 255 + 1 + kMaxRecordAddrs * 19 + 64;
inline constexpr std::uint32_t kMaxRecordTtl = 24 * 3600;
// How far a record's signing time may lie ahead of our clock.
inline constexpr std::chrono::minutes kRecordClockSkew{5};

struct EndpointRecord {
  EndpointAddr addr;
  std::chrono::system_clock::time_point signed_at;
  std::chrono::seconds ttl{0};
};

// Signs addr (its id must be the identity's) as of `now`. More than
// kMaxRecordAddrs addresses: the first ones are kept.
Result<Bytes> sign_record(const Identity& identity, const EndpointAddr& addr, std::chrono::seconds ttl,
                          std::chrono::system_clock::time_point now);
// `body` (a record without its signature) with the identity's signature
// appended, whatever the body says: for tests and fuzzing of the layout checks.
Bytes sign_record_body(const Identity& identity, ByteSpan body);
// The id a record claims, before anything is checked.
Result<EndpointId> peek_record_id(ByteSpan record);
// Layout, signature and freshness (signed no later than now + the skew, and
// not expired at now).
Result<EndpointRecord> verify_record(ByteSpan record, std::chrono::system_clock::time_point now);

}  // namespace zof::net
