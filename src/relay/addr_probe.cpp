/*
 * Encodes and checks the datagrams of the address exchange, and the port list a relay announces. A
 * probe is header, id, nonce and mac; an answer is header, nonce, family, address, port and mac.
 * The peek functions read a field without a key, so that the caller can look up which key applies;
 * the open functions then verify the mac before returning anything. Both directions share
 * mac_of(), each with its own context string.
 */
#include "relay/addr_probe.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zof::relay {
namespace {

// Domain separation: a mac made for one direction never checks for the other.
constexpr std::string_view kProbeContext{"zof-relay addr probe v1\0", 24};
// The explicit length keeps the trailing zero byte: 24 characters and the zero make 25. Built from
// the pointer alone, the view would stop before it.
constexpr std::string_view kAnswerContext{"zof-relay addr answer v1\0", 25};
constexpr std::size_t kHeader = kAddrMagic.size() + 1;

// The mac covers context, id and body in that order, and both ends must feed them alike. An answer
// does not carry the id, so this is what ties it to one client. kAddrMacSize has to be 32, the
// length HMAC-SHA-256 writes.
std::array<std::uint8_t, kAddrMacSize> mac_of(const AddrKey& key, std::string_view context, const Bytes32& id,
                                              ByteSpan body) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  crypto_auth_hmacsha256_update(&st, id.data(), id.size());
  crypto_auth_hmacsha256_update(&st, body.data(), body.size());
  std::array<std::uint8_t, kAddrMacSize> out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // Wipes state derived from the key; unlike a plain memset, this is not optimised away.
  sodium_memzero(&st, sizeof st);
  return out;
}

bool has_header(ByteSpan d, std::uint8_t type) {
  // The size test comes first, which keeps the reads after it in range.
  return d.size() >= kHeader && std::equal(kAddrMagic.begin(), kAddrMagic.end(), d.begin()) &&
         d[kAddrMagic.size()] == type;
}

bool mac_matches(const std::array<std::uint8_t, kAddrMacSize>& expected, ByteSpan got) {
  // sodium_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
  // the size test.
  return got.size() == kAddrMacSize && sodium_memcmp(expected.data(), got.data(), kAddrMacSize) == 0;
}

}  // namespace

// Looks at the header only; length and mac are left to the peek and open functions.
bool is_addr_probe(ByteSpan d) { return has_header(d, kAddrProbeType); }
bool is_addr_answer(ByteSpan d) { return has_header(d, kAddrAnswerType); }

Bytes encode_addr_probe(const AddrKey& key, const Bytes32& id, const AddrNonce& nonce) {
  Bytes out;
  out.reserve(kAddrProbeSize);
  out.insert(out.end(), kAddrMagic.begin(), kAddrMagic.end());
  out.push_back(kAddrProbeType);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // Taken while out holds everything except the mac, the same range open_probe() recomputes it
  // over.
  auto mac = mac_of(key, kProbeContext, id, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// The id is only a claim until open_probe() succeeds with the key found for it.
Result<Bytes32> peek_probe_id(ByteSpan d) {
  if (!is_addr_probe(d) || d.size() != kAddrProbeSize) return Error("not an address-discovery probe");
  Bytes32 id;
  std::memcpy(id.data(), d.data() + kHeader, id.size());
  return id;
}

// The same bytes verify every time, so noticing a repeated nonce is up to the caller.
Result<AddrNonce> open_probe(const AddrKey& key, ByteSpan d) {
  ZOF_TRY(Bytes32 id, peek_probe_id(d));
  // peek_probe_id() has already required the exact size, so both slices are in range.
  const ByteSpan body = d.first(kAddrProbeSize - kAddrMacSize);
  if (!mac_matches(mac_of(key, kProbeContext, id, body), d.subspan(body.size()))) {
    return Error("address-discovery probe with a bad mac");
  }
  AddrNonce n;
  std::memcpy(n.data(), d.data() + kHeader + id.size(), n.size());
  return n;
}

Bytes encode_addr_answer(const AddrKey& key, const Bytes32& id, const AddrNonce& nonce, const SocketAddr& seen) {
  Bytes out;
  out.reserve(kAddrAnswerSize);
  out.insert(out.end(), kAddrMagic.begin(), kAddrMagic.end());
  out.push_back(kAddrAnswerType);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(seen.is_v4() ? 4 : 6);
  // All 16 bytes go out for IPv4 too, which keeps every answer the same size.
  out.insert(out.end(), seen.ip.begin(), seen.ip.end());
  // High byte first: port 7842 is sent as 0x1E, 0xA2.
  out.push_back(static_cast<std::uint8_t>(seen.port >> 8));
  out.push_back(static_cast<std::uint8_t>(seen.port));
  auto mac = mac_of(key, kAnswerContext, id, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

Result<AddrNonce> peek_answer_nonce(ByteSpan d) {
  if (!is_addr_answer(d) || d.size() != kAddrAnswerSize) return Error("not an address-discovery answer");
  AddrNonce n;
  std::memcpy(n.data(), d.data() + kHeader, n.size());
  return n;
}

// The id is the caller's own, so an answer made for another id fails the mac even under the same
// key.
Result<SocketAddr> open_answer(const AddrKey& key, const Bytes32& id, ByteSpan d) {
  ZOF_CHECK(peek_answer_nonce(d));
  const ByteSpan body = d.first(kAddrAnswerSize - kAddrMacSize);
  if (!mac_matches(mac_of(key, kAnswerContext, id, body), d.subspan(body.size()))) {
    return Error("address-discovery answer with a bad mac");
  }
  // From here p[0] is the family, p[1] to p[16] the address, and p[17] and p[18] the port.
  const std::uint8_t* p = d.data() + kHeader + kAddrNonceSize;
  const std::uint8_t family = p[0];
  if (family != 4 && family != 6) return Error("address-discovery answer with an unknown address family");
  SocketAddr seen;
  seen.family = family == 4 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
  std::memcpy(seen.ip.data(), p + 1, 16);
  // An IPv4 answer keeps its unused bytes zero, so that equal addresses compare equal.
  if (family == 4 && std::any_of(seen.ip.begin() + 4, seen.ip.end(), [](std::uint8_t b) { return b != 0; })) {
    return Error("address-discovery answer with a malformed IPv4 address");
  }
  seen.port = static_cast<std::uint16_t>(p[17] << 8 | p[18]);
  if (seen.port == 0 || seen.is_unspecified()) return Error("address-discovery answer without an address");
  return seen;
}

// Ports beyond kMaxAddrPorts are left out silently. An empty list becomes a single zero byte,
// which parse_addr_ports() refuses.
Bytes encode_addr_ports(std::span<const std::uint16_t> ports) {
  Bytes out;
  const std::size_t n = std::min(ports.size(), kMaxAddrPorts);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<std::uint8_t>(ports[i] >> 8));
    out.push_back(static_cast<std::uint8_t>(ports[i]));
  }
  return out;
}

Result<std::vector<std::uint16_t>> parse_addr_ports(ByteSpan payload) {
  // The length must fit the count exactly: two ports mean 1 + 2 * 2 = 5 bytes. Testing for empty
  // first is what allows reading payload[0].
  if (payload.empty() || payload[0] == 0 || payload[0] > kMaxAddrPorts || payload.size() != 1u + 2u * payload[0]) {
    return Error("malformed relay addr-info frame");
  }
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < payload[0]; ++i) {
    auto port = static_cast<std::uint16_t>(payload[1 + 2 * i] << 8 | payload[2 + 2 * i]);
    if (port == 0) return Error("malformed relay addr-info frame");
    ports.push_back(port);
  }
  return ports;
}

}  // namespace zof::relay
