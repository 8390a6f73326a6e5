// What a ticket names, as the `inspect_ticket` command reports it.
#pragma once

#include <string_view>

#include "app/ticket/ticket.hpp"
#include "base/json.hpp"

namespace zof::ticket {

// TicketInfo: {"fingerprint","hash","kind","relays","addrs"} in this order.
json::object ticket_info(const Ticket& ticket);

// parse_ticket, then ticket_info. Touches no network, store or disk.
Result<json::object> inspect_ticket(std::string_view text);

}  // namespace zof::ticket
