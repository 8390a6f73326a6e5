// Path-discovery messages between two endpoints: ping, pong and
// call-me-maybe, the exchange that finds and opens a direct UDP path beside a
// relayed connection (hole_punch.hpp runs it).
//
// Every message is sealed to one peer with crypto_box (X25519 of both
// endpoints' keys, XSalsa20-Poly1305), so only the holder of the sender's key
// can make one the receiver accepts, and it cannot be turned against a third
// endpoint (another pair has another key):
//
//   datagram  = magic[6] | 0x01 | sender id[32] | nonce[24] | box
//   box       = crypto_box_easy(plaintext)              (16 bytes of MAC first)
//   plaintext = 0x01 ping          | tx id[12] | zeros[19]
//             | 0x02 pong          | tx id[12] | address (the ping's source as seen)
//             | 0x03 call-me-maybe | count[1] (1..16) | count x address
//   address   = family[1] (4 or 6) | ip[4 or 16] | port[2, big-endian]
//
// A ping is padded to the size of the largest pong, so answering one never
// sends more than it received. A pong only counts when it answers a ping we
// sent to the address it came from, within a few seconds, once.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "net/identity.hpp"
#include "net/types.hpp"

namespace zof::net {

// The type byte after the discovery magic (net/path_socket.hpp).
inline constexpr std::uint8_t kSealedDiscoveryType = 0x01;
inline constexpr std::size_t kDiscoTxIdSize = 12;
inline constexpr std::size_t kMaxCallMeMaybeAddrs = 16;
// Magic, type, sender id and nonce.
inline constexpr std::size_t kDiscoHeaderSize = 6 + 1 + 32 + 24;
// Header, MAC and the largest plaintext (a call-me-maybe of 16 IPv6 addresses).
inline constexpr std::size_t kMaxDiscoSize = kDiscoHeaderSize + 16 + 2 + kMaxCallMeMaybeAddrs * 19;

using DiscoTxId = std::array<std::uint8_t, kDiscoTxIdSize>;

struct DiscoPing {
  DiscoTxId tx{};
  bool operator==(const DiscoPing&) const = default;
};
struct DiscoPong {
  DiscoTxId tx{};
  SocketAddr observed;
  bool operator==(const DiscoPong&) const = default;
};
struct DiscoCallMeMaybe {
  std::vector<SocketAddr> addrs;  // 1 to kMaxCallMeMaybeAddrs
  bool operator==(const DiscoCallMeMaybe&) const = default;
};
using DiscoMessage = std::variant<DiscoPing, DiscoPong, DiscoCallMeMaybe>;

// True for a sealed path-discovery datagram (as opposed to the relays'
// address discovery, which shares the magic).
bool is_sealed_discovery(ByteSpan datagram);
// The sender's id, read before anything is trusted (to find its key).
Result<EndpointId> peek_disco_sender(ByteSpan datagram);
// key: Identity::box_key of the sender and the receiver. A call-me-maybe
// must hold 1 to kMaxCallMeMaybeAddrs addresses.
Result<Bytes> seal_disco(const SecretBytes& key, const EndpointId& sender, const DiscoMessage& message);
// Checks the seal and the layout; anything else is an error.
Result<DiscoMessage> open_disco(const SecretBytes& key, ByteSpan datagram);

}  // namespace zof::net
