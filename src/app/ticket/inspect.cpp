#include "app/ticket/inspect.hpp"

#include "base/url.hpp"

namespace zof::ticket {

json::object ticket_info(const Ticket& ticket) {
  json::object info;
  info["fingerprint"] = to_hex(ticket.endpoint_id);
  info["hash"] = to_hex(ticket.hash);
  info["kind"] = ticket.is_full() ? "full" : "id";
  json::array relays;
  if (ticket.relay_url) {
    // parse_ticket only accepts relay URLs that parse, so this is the
    // normalised text; the raw text stands in should that ever change.
    auto url = Url::parse(*ticket.relay_url);
    relays.emplace_back(url.ok() ? url->href() : *ticket.relay_url);
  }
  info["relays"] = std::move(relays);
  json::array addrs;
  for (const SocketAddr& a : ticket.direct_addresses) addrs.emplace_back(a.to_string());
  info["addrs"] = std::move(addrs);
  return info;
}

Result<json::object> inspect_ticket(std::string_view text) {
  ZOF_TRY(Ticket t, parse_ticket(text));
  return ticket_info(t);
}

}  // namespace zof::ticket
