/*
 * Turns incoming links into tickets, queues them and announces them. Links from the system or the
 * launch arguments go through ticket_from_deep_link; the tickets wait in PendingTickets, whose
 * lock guards both push and take, until the interface collects them.
 */
#include "app/deeplink/deep_link.hpp"

#include "base/text.hpp"

namespace zof::app {

std::optional<std::string> ticket_from_deep_link(const Url& url) {
  // The parser writes schemes in lower case, so "ZOF:" arrives here as "zof".
  if (url.scheme() != kDeepLinkScheme) return std::nullopt;
  // Hosts of non-special schemes keep their case: "Receive" is another host.
  if (!url.has_host() || url.hostname() != "receive") return std::nullopt;
  if (!url.query()) return std::nullopt;
  for (const auto& [name, value] : parse_form_urlencoded(*url.query())) {
    if (name != "ticket") continue;
    std::string ticket = strip_all_whitespace(value);
    // Returns rather than continuing: a later ticket parameter never replaces an empty first one.
    if (ticket.empty()) return std::nullopt;
    return ticket;
  }
  return std::nullopt;
}

bool PendingTickets::push(std::string ticket) {
  auto list = tickets_.lock();
  if (!list.ok()) return false;
  (*list)->push_back(std::move(ticket));
  return true;
}

std::vector<std::string> PendingTickets::take() {
  auto list = tickets_.lock();
  if (!list.ok()) return {};
  // Swaps in an empty list under the lock, so a ticket pushed meanwhile lands in the next take.
  return std::exchange(**list, {});
}

void handle_deep_links(std::span<const Url> urls, PendingTickets& pending, AppEventSink* sink) {
  for (const Url& url : urls) {
    std::optional<std::string> ticket = ticket_from_deep_link(url);
    if (!ticket) continue;
    // Queued before the event goes out, so a listener that reacts at once already finds it.
    pending.push(*ticket);
    if (sink != nullptr) sink->emit(kOpenUrlEvent, json::value(*ticket));
  }
}

json::array take_pending_tickets(PendingTickets& pending) {
  json::array out;
  for (std::string& t : pending.take()) out.emplace_back(std::move(t));
  return out;
}

std::vector<Url> deep_links_from_launch_args(std::span<const std::string> argv) {
  // argv[0] is the program path, so a link needs a second element.
  if (argv.size() < 2) return {};
  auto url = Url::parse(argv[1]);
  if (!url.ok() || url->scheme() != kDeepLinkScheme) return {};
  return {std::move(url).value()};
}

}  // namespace zof::app
