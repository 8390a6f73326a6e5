/*
 * Turns path-discovery messages into sealed datagrams and back. Sealing lays out the plaintext,
 * writes a clear header and encrypts behind it; opening checks type and length, then the seal, and
 * parses last, so the parser only sees bytes that decrypted under the given key. The sender id
 * stands in the clear part, which lets it be read before a key is chosen. No state is kept between
 * calls, and failures come back as errors in the Result.
 */
#include "net/path_discovery.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/path_socket.hpp"

namespace zof::net {
namespace {

constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kPong = 0x02;
constexpr std::uint8_t kCallMeMaybe = 0x03;
constexpr std::size_t kNonceSize = crypto_box_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_box_MACBYTES;
constexpr std::size_t kMaxAddrSize = 1 + 16 + 2;
// 1 + 12 + 19 = 32 bytes, exactly an IPv6 pong; an IPv4 pong needs 1 + 12 + 7 = 20.
constexpr std::size_t kPingSize = 1 + kDiscoTxIdSize + kMaxAddrSize;
// The header constant is written in plain numbers, while the code below steps over the parts by
// their real sizes; changing one alone must stop the build.
static_assert(kDiscoHeaderSize == kDiscoveryMagic.size() + 1 + 32 + kNonceSize);
static_assert(kMacSize == 16);

void put_addr(Bytes& out, const SocketAddr& a) {
  out.push_back(a.is_v4() ? 4 : 6);
  const std::size_t n = a.is_v4() ? 4 : 16;
  out.insert(out.end(), a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n));
  // High byte first: port 41641 (0xa2a9) goes out as a2 a9.
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
}

Result<SocketAddr> read_addr(ByteReader& r) {
  ZOF_TRY(const std::uint8_t family, r.u8());
  if (family != 4 && family != 6) return Error("address with unknown family " + std::to_string(family));
  ZOF_TRY(const ByteSpan ip, r.take(family == 4 ? 4 : 16));
  ZOF_TRY(const ByteSpan port, r.take(2));
  SocketAddr a;
  a.family = family == 4 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  // Holds for pongs and call-me-maybes alike. put_addr does not make this test, so such an address
  // seals but is refused on opening.
  if (a.port == 0 || a.is_unspecified()) return Error("address " + a.to_string() + " cannot be reached");
  return a;
}

Result<DiscoTxId> read_tx(ByteReader& r) {
  ZOF_TRY(const ByteSpan b, r.take(kDiscoTxIdSize));
  DiscoTxId tx{};
  std::copy(b.begin(), b.end(), tx.begin());
  return tx;
}

Result<Bytes> plaintext_of(const DiscoMessage& m) {
  Bytes out;
  if (const auto* ping = std::get_if<DiscoPing>(&m)) {
    out.push_back(kPing);
    out.insert(out.end(), ping->tx.begin(), ping->tx.end());
    out.resize(kPingSize, 0);
  } else if (const auto* pong = std::get_if<DiscoPong>(&m)) {
    out.push_back(kPong);
    out.insert(out.end(), pong->tx.begin(), pong->tx.end());
    put_addr(out, pong->observed);
  } else {
    const auto& cmm = std::get<DiscoCallMeMaybe>(m);
    if (cmm.addrs.empty() || cmm.addrs.size() > kMaxCallMeMaybeAddrs) {
      return Error("a call-me-maybe holds 1 to " + std::to_string(kMaxCallMeMaybeAddrs) + " addresses, not " +
                   std::to_string(cmm.addrs.size()));
    }
    out.push_back(kCallMeMaybe);
    out.push_back(static_cast<std::uint8_t>(cmm.addrs.size()));
    for (const auto& a : cmm.addrs) put_addr(out, a);
  }
  return out;
}

Result<DiscoMessage> parse_plaintext(ByteSpan plain) {
  ByteReader r(plain);
  ZOF_TRY(const std::uint8_t kind, r.u8());
  DiscoMessage m;
  switch (kind) {
    case kPing: {
      // Checked up front because the 19 bytes after the id are not read: their values do not
      // matter, but they have to be there.
      if (plain.size() != kPingSize) return Error("path-discovery ping of the wrong size");
      ZOF_TRY(auto tx, read_tx(r));
      return DiscoMessage{DiscoPing{tx}};
    }
    case kPong: {
      ZOF_TRY(auto tx, read_tx(r));
      ZOF_TRY(auto observed, read_addr(r));
      if (!r.empty()) return Error("path-discovery pong with trailing bytes");
      return DiscoMessage{DiscoPong{tx, observed}};
    }
    case kCallMeMaybe: {
      ZOF_TRY(const std::uint8_t n, r.u8());
      if (n == 0 || n > kMaxCallMeMaybeAddrs) return Error("call-me-maybe with " + std::to_string(n) + " addresses");
      DiscoCallMeMaybe cmm;
      for (std::uint8_t i = 0; i < n; ++i) {
        ZOF_TRY(auto a, read_addr(r));
        cmm.addrs.push_back(a);
      }
      if (!r.empty()) return Error("call-me-maybe with trailing bytes");
      return DiscoMessage{std::move(cmm)};
    }
    default:
      return Error("unknown path-discovery message " + std::to_string(kind));
  }
}

}  // namespace

bool is_sealed_discovery(ByteSpan d) {
  return is_discovery_datagram(d) && d.size() > kDiscoveryMagic.size() &&
         d[kDiscoveryMagic.size()] == kSealedDiscoveryType;
}

Result<EndpointId> peek_disco_sender(ByteSpan d) {
  if (!is_sealed_discovery(d)) return Error("not a path-discovery message");
  // At least 63 + 16 + 1 = 80 bytes, so that open_disco can subtract the MAC size without wrapping
  // and still has a kind byte; at most 385.
  if (d.size() < kDiscoHeaderSize + kMacSize + 1 || d.size() > kMaxDiscoSize) {
    return Error("path-discovery message of " + std::to_string(d.size()) + " bytes");
  }
  EndpointId id{};
  std::memcpy(id.data(), d.data() + kDiscoveryMagic.size() + 1, id.size());
  return id;
}

Result<Bytes> seal_disco(const SecretBytes& key, const EndpointId& sender, const DiscoMessage& message) {
  ZOF_TRY(const Bytes plain, plaintext_of(message));
  Bytes out(kDiscoHeaderSize + kMacSize + plain.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kDiscoveryMagic.data(), kDiscoveryMagic.size());
  p += kDiscoveryMagic.size();
  *p++ = kSealedDiscoveryType;
  std::memcpy(p, sender.data(), sender.size());
  p += sender.size();
  std::uint8_t* nonce = p;
  // Both directions of a pair use the same key, so a nonce must not repeat under it; 24 random
  // bytes make a repeat practically impossible without a counter.
  randombytes_buf(nonce, kNonceSize);
  p += kNonceSize;
  crypto_box_easy_afternm(p, plain.data(), plain.size(), nonce, key.data());
  return out;
}

Result<DiscoMessage> open_disco(const SecretBytes& key, ByteSpan d) {
  // Must precede the pointer arithmetic below, which relies on the lengths checked here. The id is
  // not compared with the key, so the caller has to pass the key belonging to that sender.
  ZOF_CHECK(peek_disco_sender(d));
  const std::uint8_t* nonce = d.data() + kDiscoHeaderSize - kNonceSize;
  const ByteSpan box = d.subspan(kDiscoHeaderSize);
  Bytes plain(box.size() - kMacSize);
  if (crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) {
    return Error("path-discovery message with a bad seal");
  }
  return parse_plaintext(plain);
}

}  // namespace zof::net
