// The sender's side of the completion ping (the wire format and the
// receiver's side are in app/peer/completion_ping.hpp). The sender
// acknowledges every readable ping, matching or not, so a receiver cannot
// learn whether it counted. A ping counts as a delivery only when it names
// the share's root hash and comes from an endpoint whose blob connection the
// share has served: knowing the ticket alone is not enough.
#pragma once

#include <memory>

#include "app/peer/completion_ping.hpp"
#include "app/share/share_events.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/connection.hpp"
#include "net/router.hpp"

namespace zof::share {

// What the handler of one share needs.
struct PingTarget {
  Bytes32 root{};
  std::shared_ptr<const ShareEvents> events;
  std::shared_ptr<const ServedPeers> served;
};

// Handles one accepted "zof/done/0" connection: posts Delivered for a
// counting ping, acknowledges every readable one. A broken exchange ends the
// handler with the line "zof: bad completion ping: " and the failure ("no
// ping stream", "unreadable ping", "ack write failed", "ack finish failed",
// each with its cause).
Task<void> handle_completion_ping(net::Connection conn, std::shared_ptr<const PingTarget> target);

// The router's handler for "zof/done/0".
net::Router::Handler completion_ping_handler(std::shared_ptr<const PingTarget> target);

}  // namespace zof::share
