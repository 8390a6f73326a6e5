// The relay server: accepts TLS connections, serves the HTTPS latency probe,
// upgrades relay connections, proves each client's endpoint id and forwards
// packets between the clients connected to it.
//
// It runs on one io_context driven by one thread; every session lives on that
// thread, so the registry and counters need no locks.
//
// Beside the relay:
// - address-discovery probes on UDP 7842 and a second port (answered with the
//   observed address, see addr_probe.hpp): an AddrListener owned here, bound
//   by bind() and started next to the TCP acceptor;
// Later:
// - signed address records (discovery by endpoint id): a small expiring store
//   owned by RelayServer, filled by a new frame type from authenticated
//   sessions (ids prove themselves already) and read by an HTTPS route in
//   Session::serve_http() (session.cpp) and by a DNS listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "relay/addr_listener.hpp"
#include "relay/addr_probe.hpp"
#include "relay/protocol.hpp"
#include "relay/record_store.hpp"

namespace zof::relay {

struct ServerOptions {
  std::string listen_host = "0.0.0.0";
  std::uint16_t listen_port = 443;
  std::string cert_file;
  std::string key_file;
  // Connections of any kind at once (relay sessions, probes, handshakes).
  std::size_t max_connections = 10000;
  // Bytes of packets waiting to be written to one client; more are dropped.
  std::size_t queue_bytes = 512 * 1024;
  // Per-client receive rate limit in bytes per second (0: none) and burst.
  std::uint64_t rate_bytes = 64ull << 20;
  std::uint64_t burst_bytes = 8ull << 20;
  std::chrono::milliseconds keepalive{15000};
  std::chrono::milliseconds idle_timeout{45000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds status_interval{60000};
  // UDP ports for address discovery on listen_host (0: any free port);
  // empty: none. The second port lets a client compare two destinations.
  std::vector<std::uint16_t> addr_ports{kDefaultAddrPort, kDefaultAddrPort + 1};
  // Endpoint records for discovery by id (PUT and GET /records/<id>).
  RecordStoreOptions records;
};

struct ServerStats {
  std::uint64_t connections = 0;  // open TCP connections
  std::uint64_t clients = 0;      // authenticated relay sessions
  std::uint64_t packets = 0;      // packets forwarded
  std::uint64_t bytes = 0;        // datagram bytes forwarded
  std::uint64_t drops = 0;        // packets dropped on a full queue
  std::uint64_t unknown = 0;      // packets for ids not connected
};

class Session;

struct IdHash {
  std::size_t operator()(const EndpointId& id) const noexcept;
};

class RelayServer {
 public:
  RelayServer(boost::asio::io_context& io, ServerOptions options,
              std::shared_ptr<boost::asio::ssl::context> tls);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the listening socket; the port is known afterwards.
  Status bind();
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Starts accepting and the status line timer. Call on the io thread.
  void start();
  // Stops accepting and tells every client that the relay is going away; the
  // io_context runs out of work once the last session has closed.
  void stop();

  const ServerStats& stats() const { return stats_; }
  // "status clients=N connections=N packets=N bytes=N drops=N unknown=N", then
  // "addr_probes=N addr_answers=N" when address discovery runs
  // (logged with the "zof-relay: " prefix).
  std::string status_line() const;
  const ServerOptions& options() const { return options_; }
  // The address-discovery ports as bound (empty when the service is off).
  const std::vector<std::uint16_t>& addr_ports() const;
  const AddrListener::Stats* addr_stats() const { return addr_ ? &addr_->stats() : nullptr; }
  // The endpoint records (io thread only).
  RecordStore& records() { return records_; }

 private:
  friend class Session;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> status_loop();

  // Session registry, called by sessions.
  void session_opened(const std::shared_ptr<Session>& s);
  void session_closed(Session* s);
  // Registers an authenticated id; an older session with the same id is replaced.
  void claim(const std::shared_ptr<Session>& s);
  void release(Session* s);
  std::shared_ptr<Session> find(const EndpointId& id) const;

  boost::asio::io_context& io_;
  ServerOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer status_timer_;
  std::unique_ptr<AddrListener> addr_;
  RecordStore records_;
  bool stopping_ = false;
  ServerStats stats_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::unordered_map<EndpointId, std::weak_ptr<Session>, IdHash> by_id_;
};

}  // namespace zof::relay
