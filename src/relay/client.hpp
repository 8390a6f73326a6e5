// A client of one relay server: keeps one logged-in connection to it (TLS
// over TCP, optionally through an HTTP CONNECT proxy, then the upgrade and the
// signed challenge), reconnects with capped exponential backoff and jitter,
// sends keep-alives and measures the round trip to the relay with them.
//
// Threading: the client runs on its own strand of the executor it is given.
// send() may be called from any thread and never blocks. The handlers are
// called on the client's strand; what arrives comes in bursts, everything one
// read from the relay brought, so that a consumer on another thread is woken
// once per burst and not once per datagram; one that is already running when stop() is
// called may still finish after stop() returns, so owners that need a hard
// edge guard their handlers themselves (RelayPool does).
#pragma once

#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "relay/addr_probe.hpp"
#include "relay/protocol.hpp"
#include "relay/relay_url.hpp"

namespace zof::relay {

// Signs the login message with the endpoint's secret key. The key itself
// stays with its owner.
using Signer = std::function<Signature(ByteSpan message)>;

struct ClientOptions {
  std::string url;
  std::optional<std::string> proxy_url;
  EndpointId id{};
  Signer signer;
  // Bytes waiting to be written to the relay; more are dropped.
  std::size_t queue_bytes = 1u << 20;
  std::chrono::milliseconds keepalive{15000};
  // No frame from the relay for this long: the connection is dead.
  std::chrono::milliseconds idle_timeout{45000};
  // Name resolution, TCP, proxy, TLS, upgrade and login together.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds backoff_initial{250};
  std::chrono::milliseconds backoff_max{30000};
};

// What arrives from the relay.
struct ClientEvent {
  enum class Kind : std::uint8_t { Packet, PeerGone };
  Kind kind = Kind::Packet;
  EndpointId peer{};
  Bytes data;                               // Packet
  GoneReason reason = GoneReason::Unknown;  // PeerGone
};

struct ClientState {
  bool connected = false;
  // The last keep-alive round trip, once one was measured on this connection.
  std::optional<std::chrono::steady_clock::duration> latency;
  // Why the last connection attempt or connection ended (empty while fine).
  std::string last_error;
  // Counts logins; what follows belongs to the login of this number.
  std::uint64_t session = 0;
  // The relay's address-discovery UDP ports, once it named them.
  std::vector<std::uint16_t> addr_ports;
  // The relay's IP address (port 0) when the TCP connection went to it
  // straight, not through a proxy.
  std::optional<SocketAddr> relay_ip;
};

inline constexpr std::chrono::milliseconds kStopDrain{500};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  using EventHandler = std::function<void(std::vector<ClientEvent>&&)>;
  using StateHandler = std::function<void(const ClientState&)>;

  // Checks the URLs; nothing is dialled before start().
  static Result<std::shared_ptr<RelayClient>> create(asio::any_io_executor ex, ClientOptions options);
  ~RelayClient();

  // Handlers are set once, before start().
  void set_handlers(EventHandler on_event, StateHandler on_state);
  void start();
  // Stops for good: stops reconnecting and closes the connection once the
  // packets queued so far have been written (at most kStopDrain). Idempotent.
  void stop();

  // Queues a datagram for dest; false when it was dropped (not connected,
  // queue full, or too large).
  bool send(const EndpointId& dest, ByteSpan datagram);
  // The datagrams of a batch, `segment` bytes each (the last may be shorter),
  // framed into one queue entry so that they leave in one write. Returns how
  // many were queued; the rest were dropped (queue full or not connected).
  std::size_t send_batch(const EndpointId& dest, ByteSpan batch, std::size_t segment);

  // After stop(): true once the queued packets are written or given up and
  // the connection is closed.
  bool drained() const { return drained_.load(); }

  // Address discovery with the key of the current login (see addr_probe.hpp):
  // a probe for this nonce, nullopt while not logged in to a relay that
  // answers probes; and the check of an answer.
  std::optional<Bytes> make_addr_probe(const AddrNonce& nonce) const;
  Result<SocketAddr> open_addr_answer(ByteSpan answer) const;

  const std::string& url() const { return options_.url; }
  const HostPort& target() const { return target_; }
  bool proxied() const { return proxy_.has_value(); }
  ClientState state() const;
  // Completes with true once connected, false when limit passes first.
  Task<bool> wait_connected(std::chrono::steady_clock::duration limit);

  struct Counters {
    std::uint64_t sent = 0, dropped = 0, received = 0, connects = 0;
  };
  Counters counters() const;

 private:
  RelayClient(asio::any_io_executor ex, ClientOptions options, HostPort target,
              std::optional<ProxyConfig> proxy);
  class Connection;

  Task<void> run(std::shared_ptr<RelayClient> self);
  // One connection's life, step by step: TCP (through the proxy when there
  // is one), TLS and the HTTP upgrade, the signed login, then frames.
  Task<Status> connect_and_serve();
  Task<Status> upgrade(Connection& conn);
  Task<Status> login(Connection& conn);
  Task<Status> serve(std::shared_ptr<Connection> conn);
  std::optional<Status> handle_frame(Connection& conn, const Frame& f);
  void set_state(bool connected, std::optional<std::chrono::steady_clock::duration> latency,
                 std::string error);
  void deliver(ClientEvent ev);
  // Hands the events gathered since the last call to the handler at once.
  void flush_events();
  void push_control(Bytes frame);
  Task<void> write_loop(std::shared_ptr<RelayClient> self, std::shared_ptr<Connection> conn);
  Task<void> keepalive_loop(std::shared_ptr<RelayClient> self, std::shared_ptr<Connection> conn);

  asio::strand<asio::any_io_executor> strand_;
  ClientOptions options_;
  HostPort target_;
  std::optional<ProxyConfig> proxy_;
  EventHandler on_event_;
  StateHandler on_state_;

  // Shared with send() callers on other threads.
  mutable std::mutex mu_;
  std::deque<Bytes> out_;
  std::size_t out_bytes_ = 0;
  std::size_t out_control_ = 0;
  bool writer_waiting_ = false;
  bool writing_ = false;  // a batch is being written
  bool connected_ = false;
  ClientState state_;
  std::optional<AddrKey> addr_key_;
  Counters counters_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drained_{false};

  // Strand only.
  std::vector<ClientEvent> burst_;
  std::shared_ptr<Connection> conn_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer wake_;
  asio::steady_timer drain_timer_;  // bounds the send of queued packets after stop()
};

}  // namespace zof::relay
