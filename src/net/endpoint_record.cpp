/*
 * Serialises an endpoint's addresses into a byte record signed with its own key, and turns such
 * bytes back into an address after checking them. Signing goes from sign_record, which validates
 * and lays out the body, to sign_record_body, which appends the signature. Verifying runs the
 * other way: peek_record_id yields the claimed id, the signature is checked against it, and then
 * the fields are read in the order they were written. The two sides share no state, only the
 * layout, so a field changed in one must change in the other. The caller passes in the current
 * time.
 */
#include "net/endpoint_record.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zof::net {
namespace {

constexpr std::uint8_t kVersion = 1;
// The explicit length keeps the trailing zero byte, at which a plain C string conversion would
// stop. Changing any of these bytes invalidates existing signatures.
constexpr std::string_view kContext{"zof endpoint record v1\0", 23};
constexpr std::size_t kSignatureSize = 64;
// About 7.26e18 as nanoseconds, under the 9.22e18 limit of a signed 64-bit count, with ample room
// to add a ttl.
constexpr std::uint64_t kLatestSigningMs = 7'258'118'400'000;  // 2200-01-01

// Writes the low `bytes` bytes of v, highest first: port 7823 (0x1e8f) in 2 bytes becomes 1e 8f.
// Higher bits are dropped silently, so callers must pass a width that fits.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of put_be for up to 8 bytes: 02 58 gives 2 * 256 + 88 = 600. Running out of input is
// returned as an error.
Result<std::uint64_t> read_be(ByteReader& r, std::size_t bytes) {
  ZOF_TRY(const ByteSpan b, r.take(bytes));
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

Bytes signed_message(ByteSpan body) {
  // Sized once and copied with memcpy: g++ 12 takes a range insert after the
  // context for an overflow (a false -Warray-bounds).
  Bytes m(kContext.size() + body.size());
  std::memcpy(m.data(), kContext.data(), kContext.size());
  if (!body.empty()) std::memcpy(m.data() + kContext.size(), body.data(), body.size());
  return m;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<Bytes> sign_record(const Identity& identity, const EndpointAddr& addr, std::chrono::seconds ttl,
                          std::chrono::system_clock::time_point now) {
  if (addr.id != identity.id()) return Error("a record is signed by the endpoint it names");
  if (ttl.count() < 1 || ttl.count() > kMaxRecordTtl) return Error("record ttl out of range");
  // A missing url and an empty one both encode as length 0, which verify_record reads back as no
  // relay url.
  const std::string url = addr.relay_url.value_or("");
  if (url.size() > 255) return Error("relay url too long for a record");
  const std::int64_t ms = unix_ms(now);
  // Has to precede the unsigned cast below, which would turn a negative time into a huge one.
  if (ms < 0) return Error("the clock is before 1970");
  Bytes out;
  out.push_back(kVersion);
  out.insert(out.end(), addr.id.begin(), addr.id.end());
  put_be(out, static_cast<std::uint64_t>(ms), 8);
  put_be(out, static_cast<std::uint64_t>(ttl.count()), 4);
  out.push_back(static_cast<std::uint8_t>(url.size()));
  out.insert(out.end(), url.begin(), url.end());
  const std::size_t n = std::min(addr.direct_addresses.size(), kMaxRecordAddrs);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const SocketAddr& a = addr.direct_addresses[i];
    out.push_back(a.is_v4() ? 4 : 6);
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.is_v4() ? 4 : 16));
    put_be(out, a.port, 2);
  }
  return sign_record_body(identity, out);
}

Bytes sign_record_body(const Identity& identity, ByteSpan body) {
  Bytes out(body.begin(), body.end());
  // The context goes into the signed message but not into the output; verify_record prepends it
  // again.
  const Signature sig = identity.sign(signed_message(out));
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<EndpointId> peek_record_id(ByteSpan record) {
  if (record.size() < 1 + 32 || record.size() > kMaxRecordSize) {
    return Error("endpoint record of " + std::to_string(record.size()) + " bytes");
  }
  if (record[0] != kVersion) return Error("endpoint record of unknown version " + std::to_string(record[0]));
  EndpointId id{};
  std::memcpy(id.data(), record.data() + 1, id.size());
  return id;
}

Result<EndpointRecord> verify_record(ByteSpan record, std::chrono::system_clock::time_point now) {
  ZOF_TRY(const EndpointId id, peek_record_id(record));
  if (record.size() < kSignatureSize + 1) return Error("endpoint record too short");
  const ByteSpan body = record.first(record.size() - kSignatureSize);
  Signature sig{};
  std::memcpy(sig.data(), record.data() + body.size(), sig.size());
  // Proves that the holder of the key for the id inside the record signed it, not that this is the
  // peer the caller asked for.
  if (!Identity::verify(id, signed_message(body), sig)) return Error("endpoint record with a bad signature");

  ByteReader r(body.subspan(1 + 32));
  ZOF_TRY(const std::uint64_t ms, read_be(r, 8));
  ZOF_TRY(const std::uint64_t ttl, read_be(r, 4));
  if (ttl < 1 || ttl > kMaxRecordTtl) return Error("endpoint record with a ttl of " + std::to_string(ttl) + " s");
  ZOF_TRY(const std::uint8_t url_len, r.u8());
  ZOF_TRY(const ByteSpan url, r.take(url_len));
  ZOF_TRY(const std::uint8_t n, r.u8());
  if (n > kMaxRecordAddrs) return Error("endpoint record with " + std::to_string(n) + " addresses");
  EndpointRecord out;
  out.addr.id = id;
  if (url_len > 0) {
    std::string u(as_chars(url));
    if (!u.starts_with("https://")) return Error("endpoint record with a relay url that is not https");
    out.addr.relay_url = std::move(u);
  }
  for (std::uint8_t i = 0; i < n; ++i) {
    ZOF_TRY(const std::uint8_t family, r.u8());
    if (family != 4 && family != 6) return Error("endpoint record with an address of family " + std::to_string(family));
    ZOF_TRY(const ByteSpan ip, r.take(family == 4 ? 4 : 16));
    ZOF_TRY(const std::uint64_t port, read_be(r, 2));
    SocketAddr a;
    a.family = family == 4 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = static_cast<std::uint16_t>(port);
    // One such address refuses the whole record rather than being skipped.
    if (a.port == 0 || a.is_unspecified()) return Error("endpoint record with an unusable address");
    out.addr.direct_addresses.push_back(a);
  }
  if (!r.empty()) return Error("endpoint record with trailing bytes");
  // After the year 2200: no clock of ours says so, and the clock counts in
  // nanoseconds, which overflow in 2262.
  if (ms > kLatestSigningMs) return Error("endpoint record signed at an impossible time");
  out.signed_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  out.ttl = std::chrono::seconds(ttl);
  if (out.signed_at > now + kRecordClockSkew) return Error("endpoint record signed in the future");
  // The expiry instant itself is already too late: with a ttl of 600 s, a record passes at 599 s
  // and fails at 600 s.
  if (now >= out.signed_at + out.ttl) return Error("endpoint record expired");
  return out;
}

}  // namespace zof::net
