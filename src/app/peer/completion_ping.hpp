// The completion ping: a receiver that has finished a download tells the
// sender so on a protocol of its own, apart from the blob transfer. One
// connection with the ALPN "zof/done/0" and one bidirectional stream opened
// by the receiver:
//
//   receiver → sender   the share's 32-byte root hash, then end of stream
//   sender              reads to the end (64 bytes at most)
//   sender → receiver   "1", then end of stream
//
// This is the wire format and the receiver's side; the sender's side (which
// pings count) belongs to the share (app/share/done_ping.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/peer/endpoint_factory.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/endpoint.hpp"

namespace zof::peer {

inline constexpr std::size_t kPingSize = 32;
inline constexpr std::size_t kPingReadLimit = 64;
inline constexpr std::uint8_t kPingAck = '1';
// The receiver's whole exchange, connecting included.
inline constexpr std::chrono::seconds kPingLimit{5};

// Pings the sender at `sender` over `endpoint` (the one the download used).
// Failures come back as values and write nothing: "done-ping connect
// failed", "no ping stream", "ping write failed", "ping finish failed", "no
// ping ack". When `limit` runs out first the exchange is cancelled (its
// connection goes with it) with the line "zof: completion ping timed out"
// and the failure "completion ping timed out". Callers never fail a
// download because of it.
Task<Status> send_completion_ping(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                                  net::Duration limit = kPingLimit);

}  // namespace zof::peer
