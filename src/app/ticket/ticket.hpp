// The ticket: the one line of text a sender hands to a receiver. It names the
// sender's endpoint (id, optional relay URL, direct addresses) and the share's
// root hash. Text form: "blob" + unpadded lower-case base32 of the payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace zof::ticket {

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

struct Ticket {
  Bytes32 endpoint_id{};
  // The relay URL text exactly as carried in the payload (it parses as an
  // absolute URL).
  std::optional<std::string> relay_url;
  // A set: parse_ticket and format_ticket keep it sorted and free of duplicates.
  std::vector<SocketAddr> direct_addresses;
  BlobFormat format = BlobFormat::HashSeq;
  Bytes32 hash{};

  // "full" when the ticket says how to reach the sender, "id" otherwise.
  bool is_full() const { return relay_url.has_value() || !direct_addresses.empty(); }
};

// The one message for every ticket that cannot be read.
inline constexpr std::string_view kBadTicketMessage =
    "That doesn't look like a zof ticket. Check for missing characters.";

// The one parser. Leading and trailing whitespace is removed; whitespace inside
// is not (callers that take pasted or scanned text strip it first). Every
// failure carries kBadTicketMessage as its message, with the reason as cause.
Result<Ticket> parse_ticket(std::string_view text);

// The one writer.
std::string format_ticket(const Ticket& ticket);

// The payload alone (used by the writer and by tests that craft tickets).
Bytes encode_payload(const Ticket& ticket);

}  // namespace zof::ticket
