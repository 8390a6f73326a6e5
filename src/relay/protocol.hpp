// The relay protocol shared by zof-relay and its clients.
//
// A client opens TLS over TCP to the relay, sends an HTTP/1.1 upgrade request
// (GET kUpgradePath, "Upgrade: zof-relay/1", "Connection: Upgrade") and, once
// answered with 101, both sides speak frames on the same TLS stream:
//
//   frame   = type (1 byte) | payload length (3 bytes, big-endian) | payload
//
// Handshake: the server sends Challenge (32 random bytes). The client answers
// Auth (endpoint id 32 | Ed25519 signature 64) over auth_message(): a fixed
// context string, the challenge, a TLS exporter value of this very session
// and the claimed id. The fresh challenge stops replays; the exporter binds
// the signature to one TLS session, so a signature seen elsewhere is useless.
// The server answers AuthOk, or Close and hangs up.
//
// After AuthOk: SendPacket (destination id | datagram) from the client becomes
// RecvPacket (source id | datagram) at the destination's connection; packets
// for an id that is not connected produce PeerGone. Either side may Ping (8
// bytes) and expects the same 8 bytes back in Pong. Close carries a reason
// code and a short text before the server hangs up. Right after AuthOk a relay
// that answers address-discovery probes (relay/addr_probe.hpp) names its UDP
// ports in AddrInfo. A client ignores frame types it does not know, so newer
// relays can tell newer clients more.
//
// One frame carries one datagram of at most kMaxDatagram bytes: the largest
// UDP payload, so whatever the path socket could send directly it can also send
// through a relay, GSO batches included once split into their datagrams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::relay {

inline constexpr std::string_view kUpgradePath = "/zof-relay";
inline constexpr std::string_view kProtocolToken = "zof-relay/1";
// The plain HTTPS latency probe: GET answers 200 with kPingBody.
inline constexpr std::string_view kPingPath = "/ping";
// PUT and GET kRecordsPath + 64 hex digits of an endpoint id: that endpoint's
// signed record (net/endpoint_record.hpp).
inline constexpr std::string_view kRecordsPath = "/records/";
inline constexpr std::string_view kPingBody = "pong\n";
// Label of the TLS exporter (RFC 8446 section 7.5) mixed into the signed message.
inline constexpr std::string_view kExporterLabel = "EXPORTER-zof-relay-auth";
inline constexpr std::size_t kExporterSize = 32;
// Domain separation for the Ed25519 signature; the trailing NUL keeps it from
// being a prefix of any other context string we sign.
inline constexpr std::string_view kAuthContext{"zof-relay client auth v1\0", 25};

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kIdSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kPingSize = 8;
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxFramePayload = kIdSize + kMaxDatagram;
inline constexpr std::size_t kMaxCloseText = 200;

enum class FrameType : std::uint8_t {
  Challenge = 0x01,   // server -> client: challenge[32]
  Auth = 0x02,        // client -> server: id[32] signature[64]
  AuthOk = 0x03,      // server -> client: empty
  SendPacket = 0x10,  // client -> server: destination[32] datagram
  RecvPacket = 0x11,  // server -> client: source[32] datagram
  PeerGone = 0x12,    // server -> client: id[32] reason[1]
  Ping = 0x20,        // both ways: token[8]
  Pong = 0x21,        // both ways: token[8]
  AddrInfo = 0x13,    // server -> client: count[1] port[2]... (address discovery, UDP)
  Close = 0x30,       // server -> client: reason[1] text (UTF-8, at most kMaxCloseText)
  // Reserved for signed address records published to the relay (discovery by
  // endpoint id): 0x40 and up.
};

enum class GoneReason : std::uint8_t {
  Unknown = 0,   // no client with this id is connected here
  Departed = 1,  // the client you were talking to has disconnected
};

enum class CloseReason : std::uint8_t {
  Protocol = 1,      // malformed or unexpected frame
  AuthFailed = 2,    // bad signature or id
  Replaced = 3,      // a newer connection proved the same id
  ShuttingDown = 4,  // the relay is stopping
  Idle = 5,          // no answer to keep-alives
  TooLarge = 6,      // a frame over the size limit
};

std::string_view to_string(CloseReason reason);
std::string_view to_string(GoneReason reason);

using EndpointId = Bytes32;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Challenge = std::array<std::uint8_t, kChallengeSize>;

// A decoded frame. Views point into the buffer that was parsed.
struct Frame {
  FrameType type{};
  ByteSpan payload;
};

// Frame builders: each returns the whole frame, header included.
Bytes encode_frame(FrameType type, ByteSpan payload);
Bytes encode_challenge(const Challenge& challenge);
Bytes encode_auth(const EndpointId& id, const Signature& sig);
Bytes encode_auth_ok();
Bytes encode_packet(FrameType type, const EndpointId& id, ByteSpan datagram);
Bytes encode_peer_gone(const EndpointId& id, GoneReason reason);
Bytes encode_ping(FrameType type, std::uint64_t token);
Bytes encode_close(CloseReason reason, std::string_view text);
// Writes a packet frame header plus id into out[0..kFrameHeaderSize+kIdSize);
// the datagram follows. Lets the relay forward without an extra copy.
void write_packet_prefix(std::uint8_t* out, FrameType type, const EndpointId& id,
                         std::size_t datagram_size);

// Incremental frame splitting over a byte stream. next() returns a frame
// when a whole one is buffered, nullopt when more bytes are needed, and an
// error for an over-long frame (the stream cannot continue after it).
class FrameReader {
 public:
  // Where to put the next bytes read from the stream, and how many were put.
  std::span<std::uint8_t> prepare(std::size_t max);
  void commit(std::size_t n);
  // The frame stays valid until the next call to next() or prepare().
  Result<std::optional<Frame>> next();
  std::size_t buffered() const { return end_ - begin_; }

 private:
  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Typed views of payloads, checked strictly (exact sizes, known codes).
struct PacketView {
  EndpointId id;
  ByteSpan datagram;
};
struct AuthView {
  EndpointId id;
  Signature sig;
};
struct GoneView {
  EndpointId id;
  GoneReason reason;
};
struct CloseView {
  CloseReason reason;
  std::string text;
};
Result<Challenge> parse_challenge(ByteSpan payload);
Result<AuthView> parse_auth(ByteSpan payload);
Result<PacketView> parse_packet(ByteSpan payload);
Result<GoneView> parse_peer_gone(ByteSpan payload);
Result<std::uint64_t> parse_ping(ByteSpan payload);
Result<CloseView> parse_close(ByteSpan payload);

// True when a comma-separated HTTP header value (Upgrade, Connection) lists
// item, compared case-insensitively. Items may hold '/', as "name/version" does.
bool header_lists(std::string_view value, std::string_view item);

// The exact bytes the client signs.
Bytes auth_message(const Challenge& challenge, ByteSpan exporter, const EndpointId& id);
// Ed25519 (libsodium; small-order and non-canonical keys are refused).
bool verify_auth(const Challenge& challenge, ByteSpan exporter, const AuthView& auth);

}  // namespace zof::relay
