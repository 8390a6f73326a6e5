// Tickets that arrive as deep links (zof://receive?ticket=…): extraction, the
// queue that holds them until the interface takes them, and the application
// event that announces each one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace zof::app {

inline constexpr std::string_view kDeepLinkScheme = "zof";
inline constexpr std::string_view kOpenUrlEvent = "zof-open-url";

// The ticket a deep link carries: scheme "zof", host exactly "receive", the
// first "ticket" query parameter with every whitespace character removed.
// Nothing for any other link, or when that value is empty.
std::optional<std::string> ticket_from_deep_link(const Url& url);

// Tickets that arrived before the interface took them, oldest first.
class PendingTickets {
 public:
  // False when the lock is broken (the ticket is then not queued).
  bool push(std::string ticket);
  // Everything queued, leaving the queue empty; empty when the lock is broken.
  std::vector<std::string> take();

 private:
  Guarded<std::vector<std::string>> tickets_;
};

// Where application events go: the window later, the tests now.
class AppEventSink {
 public:
  virtual ~AppEventSink() = default;
  // False when the event could not be sent (no window); callers ignore it.
  virtual bool emit(std::string_view event, const json::value& payload) = 0;
};

// Queues the ticket of every deep link, in order, and announces each with
// "zof-open-url". Links without a ticket are skipped silently. sink may be null.
void handle_deep_links(std::span<const Url> urls, PendingTickets& pending, AppEventSink* sink);

// The take_pending_tickets command: the queued tickets as a JSON array.
json::array take_pending_tickets(PendingTickets& pending);

// The launch arguments' deep link: the first argument after the program path,
// when it parses as a URL with the "zof" scheme.
std::vector<Url> deep_links_from_launch_args(std::span<const std::string> argv);

}  // namespace zof::app
