// The relay's address-discovery service: UDP sockets (port 7842, and a second
// port so that a client can see whether its NAT maps each destination apart)
// that answer probes from logged-in clients with the address and port each
// probe came from. See relay/addr_probe.hpp for the exchange.
//
// Threading: runs on the server's one io thread, like the sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "relay/token_bucket.hpp"

namespace zof::relay {

class AddrListener {
 public:
  // The answer for a probe that came from `seen`, or nullopt to stay silent
  // (unknown id, bad mac, replay, over the client's rate).
  using Answerer = std::function<std::optional<Bytes>(ByteSpan probe, const SocketAddr& seen)>;

  AddrListener(boost::asio::io_context& io, Answerer answerer);
  ~AddrListener();

  // Binds one socket per port on host (port 0: any free port).
  Status bind(const std::string& host, const std::vector<std::uint16_t>& ports);
  // The ports as bound, in the order asked for.
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  void start();
  void stop();

  struct Stats {
    std::uint64_t probes = 0, answers = 0, refused = 0, limited = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::udp::socket& socket);

  boost::asio::io_context& io_;
  Answerer answerer_;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets_;
  std::vector<std::uint16_t> ports_;
  // Across all clients: a flood of valid-looking probes costs one mac each.
  TokenBucket bucket_;
  bool stopped_ = false;
  Stats stats_;
};

SocketAddr to_socket_addr(const boost::asio::ip::udp::endpoint& ep);

}  // namespace zof::relay
