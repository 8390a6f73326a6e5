// TransferEvent: what a running share or download reports on its onEvent
// channel. On the wire: {"event": <tag>, "data": {<fields>}}, without "data"
// for the variants that have no fields.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/async.hpp"
#include "base/json.hpp"

namespace zof::app {

namespace event {
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Sending {
  std::uint32_t receivers = 0;
};
struct Finished {};
struct Delivered {};
struct TicketUpdated {
  std::string ticket;
};
struct Path {
  std::string path;  // "direct" or "relayed"
};
struct Expired {};
}  // namespace event

// The variants in their fixed order.
using TransferEvent = std::variant<event::Progress, event::Sending, event::Finished, event::Delivered,
                                   event::TicketUpdated, event::Path, event::Expired>;

json::object to_json(const TransferEvent& e);

// One unbounded FIFO queue per share and per download: the work side sends,
// the watchdog or the relay task receives.
using EventSender = QueueSender<TransferEvent>;
using EventReceiver = QueueReceiver<TransferEvent>;

}  // namespace zof::app
