// The path socket: everything beneath QUIC.
//
// QUIC (ngtcp2) sees one stable, synthetic address per remote endpoint (an
// address in fd00::/8, see Peer::synthetic_addr) and never the real path, so a
// connection survives any change of the path underneath. The path socket owns
// the real ways out:
//  - one IPv4 and one IPv6 UDP socket (a fixed port or random ports), with
//    batched I/O (UDP GSO/GRO, falling back to sendmmsg/recvmmsg);
//  - optionally a RelayTransport (relay_transport.hpp) that carries datagrams
//    addressed by endpoint id through a relay server.
//
// Peers. A Peer is what the path socket knows about one remote endpoint:
// its id (unknown for an incoming dialler until its TLS handshake proved it),
// candidate direct addresses (from the EndpointAddr we dialled, or the address
// an incoming dialler's first packets came from), the confirmed direct
// address, and its relay URL. Connections demultiplex by QUIC connection id,
// not by address, so a datagram from any address of a known endpoint reaches
// its connection; the endpoint then reports every packet QUIC authenticated
// (note_authenticated), which is what confirms a direct address.
//
// Choosing the path for each outgoing batch (send):
//  1. A confirmed direct address that has delivered an authenticated packet
//     within kDirectTrust: send there only. The connection's path is "direct".
//  2. Otherwise, when a relay transport is attached and the peer is known by id:
//     send through the relay ("relayed"), and also copy the batch to the
//     unconfirmed candidate addresses that are still in their probe window
//     (kProbeWindow after they were learned), so that a working direct path
//     gets confirmed and takes over.
//  3. Otherwise send to every candidate address ("direct").
// A new source address of an identified peer is only confirmed by QUIC packets
// when the confirmed address has gone quiet for kRebindQuiet (NAT rebinding);
// anything else needs the path-discovery exchange below, which also probes a
// direct path again after it failed and the relay took over.
//
// Path discovery: datagrams that begin with kDiscoveryMagic are not QUIC
// packets. The path socket sets them apart and hands them to
// Receiver::on_discovery: the relays' address-discovery answers, and the
// sealed ping / pong / call-me-maybe exchange between two endpoints
// (path_discovery.hpp, run by hole_punch.hpp), whose confirmed pong calls
// confirm_direct().
//
// Threading: every member is used from the endpoint's strand only.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "net/relay_transport.hpp"
#include "net/types.hpp"

namespace zof::net {

using Strand = asio::strand<asio::any_io_executor>;

class UdpBatchSocket;

inline constexpr std::chrono::milliseconds kDirectTrust{6500};
inline constexpr std::chrono::seconds kProbeWindow{10};
inline constexpr std::chrono::seconds kRebindQuiet{2};

// Six bytes that begin every path-discovery datagram. As the first byte of a
// QUIC short-header packet 0x5a is possible, but the next five bytes would
// have to match a random connection id of ours (a 2^-40 chance).
inline constexpr std::array<std::uint8_t, 6> kDiscoveryMagic{0x5a, 0x4f, 0x46, 0xd1, 0x5c, 0x0a};
bool is_discovery_datagram(ByteSpan datagram);
// The byte after the magic says whose the datagram is: types from
// kRelayDiscoveryFirst to kRelayDiscoveryLast are address discovery with a
// relay (the relay transport's), the others path discovery between endpoints.
inline constexpr std::uint8_t kRelayDiscoveryFirst = 0x10;
inline constexpr std::uint8_t kRelayDiscoveryLast = 0x1f;
bool is_relay_discovery(ByteSpan datagram);

// Where a datagram came from.
struct Source {
  enum class Kind : std::uint8_t { Direct, Relay };
  Kind kind = Kind::Direct;
  SocketAddr addr;          // Direct: the UDP source address
  EndpointId relay_peer{};  // Relay: the sender's id, as the relay vouches

  static Source direct(const SocketAddr& a) { return {Kind::Direct, a, {}}; }
  static Source relay(const EndpointId& id) { return {Kind::Relay, {}, id}; }
  std::string to_string() const;
};

class Peer {
 public:
  const std::optional<EndpointId>& id() const { return id_; }
  // The address QUIC uses for this peer (fd00::/8, port 1).
  const SocketAddr& synthetic_addr() const { return synthetic_; }
  // The confirmed direct address, if any.
  std::optional<SocketAddr> direct_path() const { return best_; }
  const std::optional<std::string>& relay_url() const { return relay_url_; }
  // The kind of path the last send used.
  PathKind selected() const { return selected_; }

 private:
  friend class PathSocket;
  friend class HolePuncher;
  struct Candidate {
    SocketAddr addr;
    TimePoint learned{};
    TimePoint last_authenticated{};
    bool confirmed = false;
  };
  static constexpr std::size_t kMaxCandidates = 16;
  // Adds a candidate not yet known; when the list is full an unconfirmed one
  // makes room (none: nothing is added). True when added.
  bool insert_candidate(const SocketAddr& a, TimePoint learned);

  std::optional<EndpointId> id_;
  SocketAddr synthetic_;
  std::optional<std::string> relay_url_;
  std::vector<Candidate> candidates_;
  std::optional<SocketAddr> best_;
  TimePoint best_last_rx_{};
  PathKind selected_ = PathKind::Direct;
};

class PathSocket : public std::enable_shared_from_this<PathSocket> {
 public:
  struct Options {
    // Fixed bind addresses (with port). Absent: the wildcard address of that
    // family on a random port; a missing IPv6 stack is then tolerated.
    std::optional<SocketAddr> bind_v4;
    std::optional<SocketAddr> bind_v6;
    bool gso = true;
    bool gro = true;
    // Requested kernel socket buffer sizes.
    std::size_t socket_buffer = 8u << 20;
  };

  // What the path socket delivers upwards (the endpoint implements it).
  class Receiver {
   public:
    // One QUIC datagram. The buffer is valid for the call only.
    virtual void on_datagram(const Source& from, std::span<std::uint8_t> data, TimePoint now) = 0;
    // Called after each batch of on_datagram calls (the moment to send).
    virtual void on_batch_end(TimePoint now) = 0;
    // Sending was blocked (send() returned Blocked) and is possible again.
    virtual void on_writable() = 0;
    // A path-discovery datagram (dropped for now).
    virtual void on_discovery(const Source& from, ByteSpan data) {}

   protected:
    virtual ~Receiver() = default;
  };

  // Opens and binds the sockets. A failing fixed bind address is an error
  // carrying the OS error text (e.g. "bind UDP 0.0.0.0:7823: Address already in use").
  static Result<std::shared_ptr<PathSocket>> open(Strand strand, Options options);
  // The local address QUIC sees for every path.
  static SocketAddr local_synthetic();
  ~PathSocket();
  PathSocket(const PathSocket&) = delete;
  PathSocket& operator=(const PathSocket&) = delete;

  // Starts reading from the sockets (and the relay once attached).
  void start(Receiver& receiver);
  // Attaches the relay transport and starts feeding its datagrams upwards.
  void attach_relay(std::shared_ptr<RelayTransport> transport, QueueReceiver<RelayDatagram> inbox);
  bool has_relay() const { return relay_ != nullptr; }
  RelayTransport* relay() const { return relay_.get(); }
  // After close(): the relay transport has sent what was queued before it.
  bool relay_stop_finished() const { return relay_ == nullptr || relay_->stop_finished(); }
  // Stops reading, closes the sockets and stops the relay transport. Pending
  // handlers keep the object alive until they have run.
  void close();

  // The socket addresses as bound (0.0.0.0:port, [::]:port).
  std::vector<SocketAddr> bound_addresses() const;
  // The addresses another computer can use: the bound port on every local
  // interface address of that family (getifaddrs; loopback and link-local
  // left out), or the bound address itself when it is not a wildcard.
  std::vector<SocketAddr> local_addresses() const;
  // True when a datagram sent to `a` would reach this path socket itself.
  bool is_own_address(const SocketAddr& a) const;
  bool gso_enabled() const;
  bool gro_enabled() const;

  // Peers.
  std::shared_ptr<Peer> peer(const EndpointId& id);
  // A peer for an incoming dialler whose id is not known yet, reached first from `first`.
  std::shared_ptr<Peer> unidentified_peer(const Source& first, TimePoint now);
  // Once the handshake proved the id: returns the peer to use from now on
  // (p itself, or the existing peer of that id with p's addresses merged in).
  std::shared_ptr<Peer> identify(const std::shared_ptr<Peer>& p, const EndpointId& id);
  // Adds the relay URL and direct addresses of addr as candidates.
  void add_addr_info(Peer& p, const EndpointAddr& addr, TimePoint now);
  // A QUIC packet from `from` was authenticated for a connection with p.
  void note_authenticated(Peer& p, const Source& from, TimePoint now);
  // Drops a candidate address (it answered as somebody else, or refused).
  void forget_candidate(Peer& p, const SocketAddr& addr);
  // True when send() has some way to p (an address or the relay).
  bool reachable(const Peer& p) const;
  // Marks a direct address as working (path discovery proved it both ways).
  void confirm_direct(Peer& p, const SocketAddr& addr, TimePoint now);
  // The confirmed direct address stopped answering: the relay takes over
  // until it is confirmed again.
  void distrust_direct(Peer& p);
  // True while p's confirmed direct address carries its packets (rule 1 below).
  bool trusted_direct(const Peer& p, TimePoint now) const;
  // The peers some connection still uses, and the one with that id if any.
  std::vector<std::shared_ptr<Peer>> live_peers() const;
  std::shared_ptr<Peer> find_peer(const EndpointId& id) const;

  // Sending. `batch` holds packets of segment_size bytes each (the last may
  // be shorter), all for peer p.
  enum class SendResult : std::uint8_t { Sent, Blocked, NoPath };
  SendResult send(Peer& p, ByteSpan batch, std::size_t segment_size, TimePoint now);
  // True while earlier sends wait for the kernel (stop producing packets).
  bool blocked() const;
  // Answers a datagram's source directly (e.g. refusing a connection),
  // without a peer record.
  void send_to(const Source& to, ByteSpan datagram);
  // Sends one datagram to p through the relay (its home relay when known).
  void send_relayed(Peer& p, ByteSpan datagram);
  // Called (on the strand) whenever a peer's packets start going through the relay.
  void on_relayed(std::function<void()> hook) { relayed_hook_ = std::move(hook); }

  // Counters for tests and diagnostics.
  struct Counters {
    std::uint64_t datagrams_in = 0, datagrams_out = 0, relay_in = 0, relay_out = 0;
    std::uint64_t discovery_in = 0, dropped_out = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Queued {
    SocketAddr dest;
    Bytes data;
    std::size_t segment = 0;
  };

  PathSocket(Strand strand, Options options);
  UdpBatchSocket* socket_for(const SocketAddr& dest);
  void send_direct(const SocketAddr& dest, ByteSpan batch, std::size_t segment);
  void arm_read(UdpBatchSocket* s);
  void read_some(UdpBatchSocket* s);
  void arm_writable(UdpBatchSocket* s);
  void drain_queue(UdpBatchSocket* s);
  void dispatch(const Source& from, std::span<std::uint8_t> data, TimePoint now);
  Task<void> relay_loop(QueueReceiver<RelayDatagram> inbox);
  SocketAddr next_synthetic();
  static SocketAddr synthetic_for(const EndpointId& id);

  Strand strand_;
  Options options_;
  std::unique_ptr<UdpBatchSocket> v4_;
  std::unique_ptr<UdpBatchSocket> v6_;
  std::map<const UdpBatchSocket*, std::deque<Queued>> queued_;
  std::map<const UdpBatchSocket*, bool> write_armed_;
  std::size_t queued_bytes_ = 0;
  Receiver* receiver_ = nullptr;
  std::shared_ptr<RelayTransport> relay_;
  asio::cancellation_signal relay_cancel_;
  std::map<EndpointId, std::weak_ptr<Peer>> by_id_;
  std::uint64_t next_synthetic_ = 1;
  bool closed_ = false;
  std::function<void()> relayed_hook_;
  Counters counters_;
};

}  // namespace zof::net
