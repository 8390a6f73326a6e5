// Address discovery on UDP: a logged-in relay client asks the relay which
// public address and port its UDP datagrams arrive from (port 7842 by
// default; the relay names its ports in the AddrInfo frame after AuthOk).
//
// The exchange rides on the relay's authenticated TLS session. Both sides
// derive a key from that session (TLS exporter, label kAddrExporterLabel):
//
//   probe  = magic[6] | 0x10 | endpoint id[32] | nonce[16] | mac[32]     (87 bytes)
//   answer = magic[6] | 0x11 | nonce[16] | family[1] | ip[16] | port[2]
//            | mac[32]                                                   (74 bytes)
//   mac    = HMAC-SHA-256(key, context | endpoint id | message before the mac)
//
// Only the holder of the TLS session can make a probe the relay answers (so
// the relay reflects nothing for strangers), and only the relay can make an
// answer the client accepts: an off-path attacker who sees neither side of
// the TLS session forges neither, and a replayed answer carries a nonce the
// client no longer waits for. The answer is shorter than the probe, so the
// relay amplifies nothing even towards a spoofed source.
//
// The magic is the one the path socket sets path-discovery datagrams apart
// with (net/path_socket.hpp; relay/net_transport.cpp checks they agree), so
// answers reach the endpoint on the same sockets its QUIC traffic uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace zof::relay {

inline constexpr std::array<std::uint8_t, 6> kAddrMagic{0x5a, 0x4f, 0x46, 0xd1, 0x5c, 0x0a};
inline constexpr std::uint8_t kAddrProbeType = 0x10;
inline constexpr std::uint8_t kAddrAnswerType = 0x11;
inline constexpr std::string_view kAddrExporterLabel = "EXPORTER-zof-relay-addr";
inline constexpr std::uint16_t kDefaultAddrPort = 7842;

inline constexpr std::size_t kAddrNonceSize = 16;
inline constexpr std::size_t kAddrMacSize = 32;
inline constexpr std::size_t kAddrProbeSize = 6 + 1 + 32 + kAddrNonceSize + kAddrMacSize;
inline constexpr std::size_t kAddrAnswerSize = 6 + 1 + kAddrNonceSize + 1 + 16 + 2 + kAddrMacSize;
static_assert(kAddrAnswerSize <= kAddrProbeSize, "the relay must not amplify");

using AddrKey = std::array<std::uint8_t, 32>;
using AddrNonce = std::array<std::uint8_t, kAddrNonceSize>;

// True when the datagram is meant for the relay (a probe) or its client (an answer).
bool is_addr_probe(ByteSpan datagram);
bool is_addr_answer(ByteSpan datagram);

Bytes encode_addr_probe(const AddrKey& key, const Bytes32& id, const AddrNonce& nonce);

// The relay's side. peek_probe_id reads the claimed id (to find the session
// and its key) before anything is trusted; open_probe then checks the mac.
Result<Bytes32> peek_probe_id(ByteSpan datagram);
Result<AddrNonce> open_probe(const AddrKey& key, ByteSpan datagram);
Bytes encode_addr_answer(const AddrKey& key, const Bytes32& id, const AddrNonce& nonce, const SocketAddr& seen);

// The client's side: the nonce, read before the mac is checked (to find the
// probe it answers), then the whole answer checked against the session key.
Result<AddrNonce> peek_answer_nonce(ByteSpan datagram);
Result<SocketAddr> open_answer(const AddrKey& key, const Bytes32& id, ByteSpan datagram);

// The AddrInfo frame's payload: the relay's address-discovery UDP ports.
inline constexpr std::size_t kMaxAddrPorts = 4;
Bytes encode_addr_ports(std::span<const std::uint16_t> ports);
Result<std::vector<std::uint16_t>> parse_addr_ports(ByteSpan payload);

}  // namespace zof::relay
