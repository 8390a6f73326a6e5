/*
 * Converts tickets to text and back. format_ticket writes the payload with encode_payload and
 * wraps it in the prefix and base32; parse_ticket undoes the wrapping and lets read_payload check
 * each field in the same order. The two payload functions must change together, since fields have
 * no tags and are known only by position. Both normalise the addresses, so equal sets give equal
 * text.
 */
#include "app/ticket/ticket.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"

namespace zof::ticket {
namespace {

constexpr std::string_view kPrefix = "blob";
constexpr std::uint64_t kPayloadVersion = 0;
// A relay URL longer than this is not a relay URL; it keeps a hostile ticket
// from making us parse megabytes.
constexpr std::uint64_t kMaxRelayUrlBytes = 4096;

void normalise_addresses(std::vector<SocketAddr>& addrs) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

bool is_valid_endpoint_key(const Bytes32& key) {
  // Runs once, on first use. sodium_init returns 1 when the library is already initialised, so
  // only a negative result is a failure.
  static const bool sodium_ready = sodium_init() >= 0;
  return sodium_ready && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

Result<Ticket> read_payload(ByteSpan payload) {
  ByteReader in(payload);
  Ticket t;
  ZOF_TRY(std::uint64_t version, in.varint().context("payload version"));
  if (version != kPayloadVersion) return Error("unsupported payload version " + std::to_string(version));
  ZOF_TRY(t.endpoint_id, in.bytes32().context("endpoint id"));
  if (!is_valid_endpoint_key(t.endpoint_id)) return Error("endpoint id is not a valid Ed25519 key");

  ZOF_TRY(std::uint8_t has_relay, in.u8().context("relay URL"));
  if (has_relay > 1) return Error("bad relay URL marker");
  if (has_relay == 1) {
    ZOF_TRY(std::uint64_t len, in.varint().context("relay URL length"));
    if (len > kMaxRelayUrlBytes) return Error("relay URL too long");
    ZOF_TRY(ByteSpan text, in.take(static_cast<std::size_t>(len)).context("relay URL"));
    std::string url(as_chars(text));
    if (!is_valid_utf8(url)) return Error("relay URL is not UTF-8");
    // The parsed URL is only a check. The text is kept as it came, so writing the ticket again
    // gives the same relay bytes.
    ZOF_CHECK(Url::parse(url).context("relay URL does not parse"));
    t.relay_url = std::move(url);
  }

  ZOF_TRY(std::uint64_t count, in.varint().context("direct address count"));
  // Each address takes at least 6 bytes, so a count above what is left is a
  // lie; checking first keeps the reserve below bounded.
  if (count > in.remaining() / 6) return Error("direct address count exceeds the payload");
  // The smallest entry is IPv4: one family byte, four address bytes and one port byte. With 41
  // bytes left, a count of up to 6 passes.
  t.direct_addresses.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    ZOF_TRY(std::uint64_t family, in.varint().context("address family"));
    SocketAddr addr;
    if (family == 0) {
      ZOF_TRY(ByteSpan ip, in.take(4).context("IPv4 address"));
      addr.family = SocketAddr::Family::V4;
      std::copy(ip.begin(), ip.end(), addr.ip.begin());
    } else if (family == 1) {
      ZOF_TRY(ByteSpan ip, in.take(16).context("IPv6 address"));
      addr.family = SocketAddr::Family::V6;
      std::copy(ip.begin(), ip.end(), addr.ip.begin());
    } else {
      return Error("unknown address family");
    }
    std::size_t port_start = in.position();
    ZOF_TRY(std::uint64_t port, in.varint().context("port"));
    // A varint carries 7 bits per byte, so 65535 needs three bytes. Comparing positions also
    // refuses a small port spread over more bytes than that.
    if (port > 0xffff || in.position() - port_start > 3) return Error("port out of range");
    addr.port = static_cast<std::uint16_t>(port);
    t.direct_addresses.push_back(addr);
  }
  normalise_addresses(t.direct_addresses);

  ZOF_TRY(std::uint64_t format, in.varint().context("format"));
  // Must be checked before the cast, because BlobFormat has only the values 0 and 1.
  if (format > 1) return Error("unknown blob format");
  t.format = static_cast<BlobFormat>(format);
  ZOF_TRY(t.hash, in.bytes32().context("hash"));
  // Whatever follows the hash is ignored, so later payload versions can add
  // fields that older readers skip.
  return t;
}

}  // namespace

Bytes encode_payload(const Ticket& ticket) {
  Bytes out;
  append_varint(out, kPayloadVersion);
  out.insert(out.end(), ticket.endpoint_id.begin(), ticket.endpoint_id.end());
  if (ticket.relay_url) {
    out.push_back(1);
    append_varint(out, ticket.relay_url->size());
    out.insert(out.end(), ticket.relay_url->begin(), ticket.relay_url->end());
  } else {
    out.push_back(0);
  }
  // Works on a copy because the ticket is const. The count is written after duplicates are gone,
  // so it matches the entries that follow.
  std::vector<SocketAddr> addrs = ticket.direct_addresses;
  normalise_addresses(addrs);
  append_varint(out, addrs.size());
  for (const SocketAddr& a : addrs) {
    append_varint(out, a.is_v4() ? 0 : 1);
    // An IPv4 address sits in the first four bytes of the array, where read_payload puts it too.
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.is_v4() ? 4 : 16));
    append_varint(out, a.port);
  }
  append_varint(out, static_cast<std::uint64_t>(ticket.format));
  out.insert(out.end(), ticket.hash.begin(), ticket.hash.end());
  return out;
}

std::string format_ticket(const Ticket& ticket) {
  // base32_encode writes lower case, so the whole text is lower case.
  return std::string(kPrefix) + base32_encode(encode_payload(ticket));
}

Result<Ticket> parse_ticket(std::string_view text) {
  auto fail = [](Error cause) { return Error(std::string(kBadTicketMessage), std::move(cause)); };
  std::string_view trimmed = trim_whitespace(text);
  // The prefix must be lower case although the payload may be in either case. Text shorter than
  // the prefix gives a shorter substr, fails here and never reaches the substr below.
  if (trimmed.substr(0, kPrefix.size()) != kPrefix) return fail(Error("missing \"blob\" prefix"));
  // The base32 decoder takes either case, which is the same as upper-casing first.
  auto payload = base32_decode(trimmed.substr(kPrefix.size()));
  if (!payload.ok()) return fail(std::move(payload).error());
  auto ticket = read_payload(*payload);
  if (!ticket.ok()) return fail(std::move(ticket).error());
  return ticket;
}

}  // namespace zof::ticket
