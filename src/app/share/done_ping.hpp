// The completion ping: a receiver that has finished a download tells the
// sender so on a protocol of its own, apart from the blob transfer. One
// connection with the ALPN "zof/done/0" and one bidirectional stream opened
// by the receiver:
//
//   receiver → sender   the share's 32-byte root hash, then end of stream
//   sender              reads to the end (64 bytes at most)
//   sender → receiver   "1", then end of stream
//
// The sender acknowledges every readable ping, matching or not, so a
// receiver cannot learn whether it counted. A ping counts as a delivery only
// when it names the share's root hash and comes from an endpoint whose blob
// connection the share has served: knowing the ticket alone is not enough.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/share/endpoint_factory.hpp"
#include "app/share/share_events.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net/router.hpp"

namespace zof::share {

inline constexpr std::size_t kPingSize = 32;
inline constexpr std::size_t kPingReadLimit = 64;
inline constexpr std::uint8_t kPingAck = '1';
// The receiver's whole exchange, connecting included.
inline constexpr std::chrono::seconds kPingLimit{5};

// Receiver side: pings the sender at `sender` over `endpoint` (the one the
// download used). Failures come back as values and write nothing: "done-ping
// connect failed", "no ping stream", "ping write failed", "ping finish
// failed", "no ping ack". When `limit` runs out first the exchange is
// abandoned (its connection closed) with the line "zof: completion ping
// timed out" and the failure "completion ping timed out". Callers never fail
// a download because of it.
Task<Status> send_completion_ping(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                                  net::Duration limit = kPingLimit);

// Sender side: what the handler of one share needs.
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
