// The seam between the path socket and a relay client.
//
// A relay carries datagrams between endpoints that cannot (yet) reach each
// other directly: each datagram is addressed by endpoint id, and the relay
// tells the receiver which endpoint id sent it (the relay checked that sender's
// key when it logged in). The path socket hands QUIC packets to a
// RelayTransport when no direct path to the peer is known to work, and feeds
// whatever arrives from the relay into QUIC exactly like a datagram that came
// over UDP.
//
// Who does what:
//  - The endpoint builds the transport once, at bind time, by calling the
//    RelayTransportFactory of its EndpointConfig with a RelayContext (only when
//    the configuration lists relay URLs). The relay client (src/relay) provides
//    such a factory; the net layer knows nothing of its protocol.
//  - The transport delivers datagrams and status changes through the two queue
//    senders in its RelayContext. It may push from any thread.
//  - The path socket calls send() from the endpoint's strand for every packet
//    that goes through the relay, so send() must be cheap, thread-safe and
//    never block: copy the datagram into a bounded outgoing queue and drop it
//    when the queue is full or the relay is down (QUIC recovers lost packets).
//  - The endpoint calls stop() once when it closes. After stop() returns the
//    transport must not push into the queues any more, and should let go of
//    them so that the endpoint sees them closed.
//
// Datagrams are opaque to the transport. Besides QUIC packets the same channel
// carries the path-discovery messages between endpoints (path_discovery.hpp);
// the transport treats both alike.
//
// Address discovery and the net report are the transport's too, since they
// talk to the relays: it sends its probes out of the endpoint's own UDP
// sockets (RelayContext::send_udp, so that the relay sees the address QUIC
// uses), gets the answers back through on_udp(), and reports the public
// addresses it learned and its NetReport in RelayStatus.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "net/identity.hpp"
#include "net/net_report.hpp"
#include "net/types.hpp"

namespace zof::net {

// One datagram received from the relay, with the endpoint id the relay vouches for.
struct RelayDatagram {
  EndpointId source{};
  Bytes data;
};

// The state of the relay client as the endpoint sees it.
struct RelayStatus {
  // The home relay (the one this endpoint can be reached through), once chosen.
  std::optional<std::string> home_url;
  // True while the connection to the home relay is up and logged in.
  bool connected = false;
  // The public addresses of our UDP sockets that the relays reported.
  std::vector<SocketAddr> public_addrs;
  // The latest network report, once one run has finished.
  std::optional<NetReport> report;

  bool operator==(const RelayStatus&) const = default;
};

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;

  // Queues one datagram for dest. dest_relay_url is the relay the peer is
  // homed on when the caller knows it (from the peer's EndpointAddr), empty
  // otherwise (then the home relay is used). Thread-safe, never blocks, may drop.
  virtual void send(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan datagram) = 0;

  // The datagrams of one batch (each `segment` bytes, the last one possibly
  // shorter, as a GSO batch; segment 0: one datagram), queued together: a
  // transport that frames them into one write saves a system call and a TLS
  // record per datagram.
  virtual void send_batch(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan batch,
                          std::size_t segment) {
    const std::size_t step = segment == 0 ? batch.size() : segment;
    for (std::size_t off = 0; off < batch.size(); off += step) {
      send(dest, dest_relay_url, batch.subspan(off, std::min(step, batch.size() - off)));
    }
  }

  // The current state (the same values the status queue reports).
  virtual RelayStatus status() const = 0;

  // Stops for good: closes relay connections, stops reconnecting, releases the
  // queue senders. Idempotent. Datagrams queued before stop() may still be
  // written out for a short while afterwards (a closing endpoint's
  // CONNECTION_CLOSE frames among them).
  virtual void stop() = 0;

  // After stop(): true once those last datagrams are out (or given up).
  // The endpoint's close waits for it, within its own limit.
  virtual bool stop_finished() const { return true; }

  // An address-discovery answer (a datagram with the discovery magic and a
  // type of kRelayDiscoveryFirst..Last) came in on our UDP sockets. Called on
  // the endpoint's strand; must not block.
  virtual void on_udp(const SocketAddr& from, ByteSpan datagram) {}
  // The local interface addresses changed: measure the network again.
  virtual void network_changed() {}
};

// Everything a relay client needs from the endpoint.
struct RelayContext {
  // Where the client runs its coroutines (the runtime's executor).
  asio::any_io_executor executor;
  // The endpoint's key: the client proves the endpoint id to the relay with it.
  std::shared_ptr<const Identity> identity;
  // The relay set, in the configured order; the client picks the home relay.
  std::vector<std::string> relay_urls;
  // HTTP CONNECT proxy for relay connections, if any.
  std::optional<std::string> proxy_url;
  // Datagrams from peers go here.
  QueueSender<RelayDatagram> inbox;
  // Every change of status() goes here.
  QueueSender<RelayStatus> status_changes;
  // Sends one datagram from the endpoint's UDP socket of that family. Any
  // thread; never blocks; may drop.
  std::function<void(const SocketAddr& to, ByteSpan datagram)> send_udp;
};

using RelayTransportFactory = std::function<Result<std::shared_ptr<RelayTransport>>(RelayContext)>;

}  // namespace zof::net
