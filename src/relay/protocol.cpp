/*
 * Converts between relay frames and their typed contents, and builds and checks the client's
 * signed proof of identity. Senders get a complete frame from the encode functions. Receivers put
 * stream bytes into FrameReader, take out whole frames and pass each payload to the parse function
 * for its type. FrameReader checks the length limit but not the type, and the parse functions
 * check sizes and codes. Signing and verifying share auth_message(), so both sides work on
 * identical bytes.
 */
#include "relay/protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace zof::relay {

// The views refer to string literals, so they stay valid. The final return covers a value outside
// the enum, which a cast from a byte can produce.
std::string_view to_string(CloseReason reason) {
  switch (reason) {
    case CloseReason::Protocol: return "protocol error";
    case CloseReason::AuthFailed: return "authentication failed";
    case CloseReason::Replaced: return "replaced by a newer connection for the same endpoint id";
    case CloseReason::ShuttingDown: return "relay shutting down";
    case CloseReason::Idle: return "idle";
    case CloseReason::TooLarge: return "frame too large";
  }
  return "unknown reason";
}

std::string_view to_string(GoneReason reason) {
  switch (reason) {
    case GoneReason::Unknown: return "not connected to this relay";
    case GoneReason::Departed: return "disconnected from this relay";
  }
  return "gone";
}

namespace {

// Writes the length as three bytes, high byte first: 65567 is 0x01001F and becomes 01 00 1F. len
// must stay below 2^24, since higher bits are not written.
void put_header(std::uint8_t* out, FrameType type, std::size_t len) {
  out[0] = static_cast<std::uint8_t>(type);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
}

}  // namespace

Bytes encode_frame(FrameType type, ByteSpan payload) {
  Bytes out(kFrameHeaderSize + payload.size());
  put_header(out.data(), type, payload.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

Bytes encode_challenge(const Challenge& challenge) { return encode_frame(FrameType::Challenge, challenge); }

Bytes encode_auth(const EndpointId& id, const Signature& sig) {
  std::array<std::uint8_t, kIdSize + kSignatureSize> p;
  std::memcpy(p.data(), id.data(), kIdSize);
  std::memcpy(p.data() + kIdSize, sig.data(), kSignatureSize);
  return encode_frame(FrameType::Auth, p);
}

Bytes encode_auth_ok() { return encode_frame(FrameType::AuthOk, {}); }

// The length in the header already counts the datagram, though just 36 bytes are written here. The
// caller must put exactly datagram_size bytes behind them, or the receiver loses track of the
// frame boundaries.
void write_packet_prefix(std::uint8_t* out, FrameType type, const EndpointId& id,
                         std::size_t datagram_size) {
  put_header(out, type, kIdSize + datagram_size);
  std::memcpy(out + kFrameHeaderSize, id.data(), kIdSize);
}

Bytes encode_packet(FrameType type, const EndpointId& id, ByteSpan datagram) {
  Bytes out(kFrameHeaderSize + kIdSize + datagram.size());
  write_packet_prefix(out.data(), type, id, datagram.size());
  if (!datagram.empty()) {
    std::memcpy(out.data() + kFrameHeaderSize + kIdSize, datagram.data(), datagram.size());
  }
  return out;
}

Bytes encode_peer_gone(const EndpointId& id, GoneReason reason) {
  std::array<std::uint8_t, kIdSize + 1> p;
  std::memcpy(p.data(), id.data(), kIdSize);
  p[kIdSize] = static_cast<std::uint8_t>(reason);
  return encode_frame(FrameType::PeerGone, p);
}

// Serves Ping and Pong alike, by type. The shift runs from 56 down to 0, so the highest byte goes
// first, as parse_ping() expects.
Bytes encode_ping(FrameType type, std::uint64_t token) {
  std::array<std::uint8_t, kPingSize> p;
  for (std::size_t i = 0; i < kPingSize; ++i) p[i] = static_cast<std::uint8_t>(token >> (56 - 8 * i));
  return encode_frame(type, p);
}

Bytes encode_close(CloseReason reason, std::string_view text) {
  text = text.substr(0, kMaxCloseText);
  Bytes out(kFrameHeaderSize + 1 + text.size());
  put_header(out.data(), FrameType::Close, 1 + text.size());
  out[kFrameHeaderSize] = static_cast<std::uint8_t>(reason);
  if (!text.empty()) std::memcpy(out.data() + kFrameHeaderSize + 1, text.data(), text.size());
  return out;
}

// Keeps begin_ <= end_ <= buf_.size(), with the unread bytes between the two. With a 100-byte
// buffer, begin_ 60, end_ 90 and max 40, there is room for 10, so the 30 unread bytes move to the
// front and the 70 now free suffice without growing. Moving or resizing is what invalidates
// earlier frames.
std::span<std::uint8_t> FrameReader::prepare(std::size_t max) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < max) {
    // Move the unread tail to the front before growing; the buffer never
    // needs more than one largest frame plus one read.
    if (begin_ > 0) {
      // memmove, because the old and new positions can overlap.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < max) buf_.resize(end_ + max);
  }
  return {buf_.data() + end_, max};
}

// Clamped so that end_ cannot pass the end of the buffer, even if n is more than prepare()
// offered.
void FrameReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

// Consumes nothing unless a whole frame is there, so a call after more bytes arrive starts again
// at the same header.
Result<std::optional<Frame>> FrameReader::next() {
  std::size_t avail = end_ - begin_;
  if (avail < kFrameHeaderSize) return std::optional<Frame>{};
  const std::uint8_t* h = buf_.data() + begin_;
  std::size_t len = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
  // Tested before waiting for the payload: three length bytes can announce up to 16777215 bytes,
  // and the reader would otherwise buffer towards that. begin_ does not move, so a further call
  // fails again.
  if (len > kMaxFramePayload) {
    return Error(str_cat("relay frame of ", len, " bytes is over the limit of ", kMaxFramePayload));
  }
  if (avail < kFrameHeaderSize + len) return std::optional<Frame>{};
  // The type byte is cast unchecked, so callers must expect values without an enumerator. The
  // payload is a view into buf_; advancing begin_ leaves its bytes where they are.
  Frame f{static_cast<FrameType>(h[0]), ByteSpan(h + kFrameHeaderSize, len)};
  begin_ += kFrameHeaderSize + len;
  return std::optional<Frame>{f};
}

namespace {

Error bad(std::string_view what) { return Error(str_cat("malformed relay ", what, " frame")); }

}  // namespace

Result<Challenge> parse_challenge(ByteSpan payload) {
  if (payload.size() != kChallengeSize) return bad("challenge");
  Challenge c;
  std::memcpy(c.data(), payload.data(), kChallengeSize);
  return c;
}

// Splits the fields by size alone; the signature is not checked until verify_auth().
Result<AuthView> parse_auth(ByteSpan payload) {
  if (payload.size() != kIdSize + kSignatureSize) return bad("auth");
  AuthView a;
  std::memcpy(a.id.data(), payload.data(), kIdSize);
  std::memcpy(a.sig.data(), payload.data() + kIdSize, kSignatureSize);
  return a;
}

// A payload of exactly 32 bytes is accepted and gives an empty datagram. The view lives as long as
// the payload's buffer.
Result<PacketView> parse_packet(ByteSpan payload) {
  if (payload.size() < kIdSize) return bad("packet");
  PacketView p;
  std::memcpy(p.id.data(), payload.data(), kIdSize);
  p.datagram = payload.subspan(kIdSize);
  return p;
}

Result<GoneView> parse_peer_gone(ByteSpan payload) {
  if (payload.size() != kIdSize + 1) return bad("peer-gone");
  std::uint8_t r = payload[kIdSize];
  // Codes start at 0, so an upper bound is enough to keep unknown values out of the enum.
  if (r > static_cast<std::uint8_t>(GoneReason::Departed)) return bad("peer-gone");
  GoneView g;
  std::memcpy(g.id.data(), payload.data(), kIdSize);
  g.reason = static_cast<GoneReason>(r);
  return g;
}

Result<std::uint64_t> parse_ping(ByteSpan payload) {
  if (payload.size() != kPingSize) return bad("ping");
  std::uint64_t v = 0;
  // The size check above limits this to eight steps, which fill the 64 bits exactly. Bytes ending
  // in 01 02 after six zeros give 258.
  for (std::uint8_t b : payload) v = v << 8 | b;
  return v;
}

// Accepts 1 to 201 bytes: the reason code and up to 200 bytes of text, which may be empty.
Result<CloseView> parse_close(ByteSpan payload) {
  if (payload.empty() || payload.size() > 1 + kMaxCloseText) return bad("close");
  std::uint8_t r = payload[0];
  if (r < static_cast<std::uint8_t>(CloseReason::Protocol) ||
      r > static_cast<std::uint8_t>(CloseReason::TooLarge)) {
    return bad("close");
  }
  std::string text(as_chars(payload.subspan(1)));
  // The text ends up in diagnostics: keep it printable.
  if (!is_valid_utf8(text)) return bad("close");
  for (char& c : text) {
    // Bytes inside a multi-byte UTF-8 character are 0x80 or higher, so this replaces single ASCII
    // control characters and leaves the text valid. The cast matters where char is signed, as
    // those bytes would compare as negative.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return CloseView{static_cast<CloseReason>(r), std::move(text)};
}

// Compares whole items: "keep-alive, Upgrade" lists "upgrade", but "zof-relay/10" does not list
// "zof-relay/1".
bool header_lists(std::string_view value, std::string_view item) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    // After the last piece the value becomes empty, which ends the loop.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.size() != item.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < item.size() && same; ++i) {
      // Lowers ASCII letters by hand, so the result does not depend on the locale.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(piece[i]) == lower(item[i]);
    }
    if (same) return true;
  }
  return false;
}

// Joins context, challenge, exporter and id without separators: 25 + 32 + 32 + 32 = 121 bytes with
// a full-size exporter. Any change to the order or the sizes makes signatures from existing
// clients fail.
Bytes auth_message(const Challenge& challenge, ByteSpan exporter, const EndpointId& id) {
  Bytes m(kAuthContext.size() + kChallengeSize + exporter.size() + kIdSize);
  std::uint8_t* p = m.data();
  std::memcpy(p, kAuthContext.data(), kAuthContext.size());
  p += kAuthContext.size();
  std::memcpy(p, challenge.data(), kChallengeSize);
  p += kChallengeSize;
  if (!exporter.empty()) std::memcpy(p, exporter.data(), exporter.size());
  p += exporter.size();
  std::memcpy(p, id.data(), kIdSize);
  return m;
}

bool verify_auth(const Challenge& challenge, ByteSpan exporter, const AuthView& auth) {
  // sodium_init() returns 1 when the library is already initialised, so a negative result alone
  // means failure.
  if (sodium_init() < 0) return false;
  // A missing or short exporter is refused, since a signature over it would not be bound to the
  // TLS session.
  if (exporter.size() != kExporterSize) return false;
  Bytes m = auth_message(challenge, exporter, auth.id);
  // The endpoint id is itself the Ed25519 public key, so a valid signature proves that the client
  // holds the key for the id it claims.
  return crypto_sign_verify_detached(auth.sig.data(), m.data(), m.size(), auth.id.data()) == 0;
}

}  // namespace zof::relay
