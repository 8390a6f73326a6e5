// The peer-to-peer endpoint: an Ed25519 identity, QUIC over the path socket,
// connections by endpoint id and ALPN.
//
// Threading: an endpoint runs on one strand of the runtime's executor. All of
// its QUIC connections, streams and its path socket live on that strand, so
// no state needs a lock and packets of all connections are processed in
// order; the application's coroutines run anywhere and every call hops onto
// the strand and back. Two endpoints (e.g. the two processes of a transfer, or
// two endpoints in one test) run in parallel on different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "net/address_lookup.hpp"
#include "net/connection.hpp"
#include "net/identity.hpp"
#include "net/net_report.hpp"
#include "net/relay_transport.hpp"
#include "net/types.hpp"

namespace zof::net {

namespace detail {
class EndpointCore;
}

// QUIC transport settings; the defaults suit bulk transfers.
struct TransportConfig {
  // Initial per-stream and per-connection receive windows, and the limits
  // that auto-tuning may grow them to.
  std::uint64_t stream_window = 256u << 10;
  std::uint64_t connection_window = 1u << 20;
  std::uint64_t max_stream_window = 16u << 20;
  std::uint64_t max_connection_window = 24u << 20;
  // Unacknowledged bytes one stream may hold (bounds write's buffer).
  std::size_t send_buffer = 4u << 20;
  // Concurrent bidirectional streams the peer may open.
  std::uint64_t max_streams_bidi = 128;
  Duration idle_timeout = std::chrono::seconds(30);
  Duration keep_alive = std::chrono::seconds(2);
  Duration handshake_timeout = std::chrono::seconds(10);
  // Batched UDP I/O (each falls back by itself when the kernel refuses it).
  bool gso = true;
  bool gro = true;
  // Looks for a direct path beside a relayed connection (hole punching,
  // net/hole_punch.hpp). Off, a relayed connection moves to a direct path
  // only when a dialled address answers QUIC itself.
  bool hole_punching = true;
};

struct EndpointConfig {
  // Application protocols accepted from diallers, in order of preference.
  // A dialler with any other ALPN is refused during the TLS handshake.
  std::vector<std::string> alpns;
  // Relay servers (URLs) and the proxy for reaching them; used by the relay
  // transport (see relay_transport.hpp).
  std::vector<std::string> relay_urls;
  std::optional<std::string> proxy_url;
  // Builds the relay client; unset: no relay path.
  RelayTransportFactory relay_transport;
  // Discovery by endpoint id (address_lookup.hpp): each service publishes
  // this endpoint's address, and a dial by id alone asks them all.
  std::vector<AddressLookupFactory> address_lookups;
  // Fixed bind addresses with port (e.g. 0.0.0.0:7823 and [::]:7823).
  // Absent: random ports. A taken fixed port fails bind() with the OS error.
  std::optional<SocketAddr> bind_v4;
  std::optional<SocketAddr> bind_v6;
  // BBR: in the network lab it keeps the most of a lossy and of a long link
  // (the runs behind this choice are in bench/congestion_control.md).
  CongestionControl congestion = CongestionControl::Bbr;
  TransportConfig transport;
};

// The address now, and every later change (the queue closes with the endpoint).
struct AddrWatch {
  EndpointAddr current;
  QueueReceiver<EndpointAddr> changes;
};

// The latest network report (none before the first run has finished, and
// never without relays), and every later one.
struct NetReportWatch {
  std::optional<NetReport> current;
  QueueReceiver<NetReport> changes;
};

class Endpoint {
 public:
  // Binds the sockets and starts the endpoint on a strand of ex, with a
  // fresh random identity.
  static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor ex, EndpointConfig config);
  ~Endpoint();  // closes at once if close() was not called
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  const std::shared_ptr<const Identity>& identity() const;
  // The executor the endpoint was bound with (not its strand).
  asio::any_io_executor executor() const;
  const EndpointConfig& config() const;

  // id, home relay URL (once there is one), direct addresses: the local
  // interface addresses and the public ones the relays saw.
  EndpointAddr addr() const;
  AddrWatch watch_addr();
  // The network report (net_report.hpp): run at bind and again whenever the
  // local addresses change, bounded in time; it never fails the endpoint.
  NetReportWatch watch_net_report();
  // The socket addresses as bound (0.0.0.0:port / [::]:port).
  std::vector<SocketAddr> bound_sockets() const;
  // Completes once the endpoint can be reached: direct addresses known and,
  // when relays are configured and a relay transport exists, the home relay
  // connected. Fails when limit passes first.
  Task<Status> wait_online(Duration limit);

  // Dials addr.id at addr's direct addresses / relay with the given ALPN.
  // Fails unless the peer proves the key addr.id and accepts alpn.
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn, Duration limit);

  // The next incoming connection whose handshake completed. Incoming
  // connections are refused until start_accepting() or the first accept()
  // call, and after stop_accepting(). Fails once the endpoint is closed or
  // stops accepting.
  Task<Result<Connection>> accept();
  // Takes incoming connections from now on (they wait for accept()), so
  // that a peer dialling before the first accept() call is not refused.
  void start_accepting();
  void stop_accepting();

  // Closes every connection (application code 0, "endpoint closed"), then
  // the sockets and the relay transport; waits at most limit for the close
  // packets to leave. Idempotent.
  Task<void> close(Duration limit);
  bool is_closed() const;

  // Counters of the path socket (tests, diagnostics).
  struct Info {
    bool gso = false;
    bool gro = false;
    std::size_t connections = 0;
  };
  Task<Info> info();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace zof::net
