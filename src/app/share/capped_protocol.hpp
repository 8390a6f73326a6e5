// The share's wrapper around the blob-transfer handler: one receiver at a
// time, counted and reported. A second receiver that connects while one is
// being served has its connection closed at once, and nothing is reported
// for it; it may try again later.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>

#include "app/share/share_events.hpp"
#include "base/async.hpp"
#include "net/connection.hpp"
#include "net/router.hpp"

namespace zof::share {

// The application close code for a receiver turned away while another one
// is being served.
inline constexpr std::uint64_t kBusyCloseCode = 0x20;
inline constexpr std::string_view kBusyCloseReason = "another receiver is being served";

class CappedProtocol : public std::enable_shared_from_this<CappedProtocol> {
 public:
  // `inner` serves one blob-transfer connection until it ends.
  CappedProtocol(net::Router::Handler inner, std::shared_ptr<ShareEvents> events,
                 std::shared_ptr<ServedPeers> served);

  // For each connection: take the one permit without waiting (or close the
  // connection and end), count the receiver and post Sending, remember the
  // peer as served, watch the connection's path, serve it, then uncount and
  // post Sending and give the permit back, also when serving fails or is
  // cancelled.
  Task<void> serve(net::Connection conn);

  // A router handler that runs serve() and keeps this object alive meanwhile.
  net::Router::Handler handler();

  std::uint32_t receivers() const { return receivers_.load(); }

 private:
  struct Admission;

  net::Router::Handler inner_;
  std::shared_ptr<ShareEvents> events_;
  std::shared_ptr<ServedPeers> served_;
  std::binary_semaphore permit_{1};
  std::atomic<std::uint32_t> receivers_{0};
};

}  // namespace zof::share
