// Hole punching: finds a direct UDP path beside a relayed connection and
// keeps it open.
//
// While the path socket sends a peer's packets through the relay, rounds run
// for that peer: a call-me-maybe through the relay (our candidate addresses:
// what the relays saw, what peers' pongs saw, the local interface addresses)
// and a ping to each of the peer's candidate addresses. The peer answers a
// call-me-maybe by pinging every address in it at once, so both NATs see an
// outgoing packet before the other side's arrives. A ping is answered with a
// pong to its source; a pong that answers one of our pings from the address
// we sent it to confirms that address both ways, and the path socket's next
// send goes there ("relayed" -> "direct"; QUIC never notices).
//
// Rounds come in a burst (kBurstRounds every kBurstInterval) when the peer
// becomes relayed, then every kSlowInterval while it stays relayed: a path
// that failed, or that died and fell back to the relay, is tried again. A
// direct path in use gets a ping whenever it has carried nothing for
// kKeepAliveIdle, and again every kKeepAliveGap while that lasts: a pong
// keeps it trusted (and the NAT mappings open: Linux conntrack forgets an
// unreplied UDP flow after 30 s), and kDeadAfterPings unanswered pings in a
// row hand the peer back to the relay at once, rather than when the path
// socket's trust runs out (kDirectTrust). QUIC's own keep-alives normally
// keep a live path from going quiet that long.
//
// Messages are sealed per peer (path_discovery.hpp) and only exchanged with
// peers the path socket knows, that is, with endpoints we have a connection
// with. Answers are rate-limited per peer.
//
// Threading: the endpoint's strand only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "net/identity.hpp"
#include "net/path_discovery.hpp"
#include "net/path_socket.hpp"

namespace zof::net {

inline constexpr std::chrono::milliseconds kBurstInterval{500};
inline constexpr int kBurstRounds = 6;
inline constexpr std::chrono::seconds kSlowInterval{5};
inline constexpr std::chrono::milliseconds kKeepAliveIdle{2000};
inline constexpr std::chrono::milliseconds kKeepAliveGap{700};
inline constexpr int kDeadAfterPings = 3;
// How long a ping waits for its pong.
inline constexpr std::chrono::seconds kPingLifetime{5};

class HolePuncher : public std::enable_shared_from_this<HolePuncher> {
 public:
  HolePuncher(Strand strand, std::shared_ptr<PathSocket> path, std::shared_ptr<const Identity> identity);

  // Starts the round timer; stop() ends it for good.
  void start();
  void stop();

  // A sealed path-discovery datagram (is_sealed_discovery) from `from`.
  void on_message(const Source& from, ByteSpan datagram, TimePoint now);
  // One pass over the peers: rounds and keep-alives that are due.
  void tick(TimePoint now);

  // Our candidate addresses as a call-me-maybe would list them now.
  std::vector<SocketAddr> own_candidates() const;

  struct Counters {
    std::uint64_t pings_out = 0, pongs_out = 0, call_me_maybe_out = 0;
    std::uint64_t pings_in = 0, pongs_in = 0, call_me_maybe_in = 0;
    // Dropped: not sealed by a known peer, malformed, unanswered pong, or over the rate.
    std::uint64_t refused = 0;
    std::uint64_t paths_confirmed = 0;
    // Direct paths given up because their pings went unanswered.
    std::uint64_t paths_lost = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  struct SentPing {
    DiscoTxId tx{};
    SocketAddr to;
    TimePoint at{};
  };
  struct PeerState {
    std::weak_ptr<Peer> peer;
    std::optional<SecretBytes> key;
    bool no_key = false;  // its id has no Curve25519 form: never asked again
    std::deque<SentPing> pings;
    int burst_left = kBurstRounds;
    TimePoint next_round{};
    TimePoint last_keepalive{};
    int unanswered_keepalives = 0;
    TimePoint last_call_me_maybe_in{};
    TimePoint answer_window{};
    int answers_in_window = 0;
  };

  PeerState* state_for(const std::shared_ptr<Peer>& p);
  void round(Peer& p, PeerState& st, TimePoint now);
  void ping(Peer& p, PeerState& st, const SocketAddr& to, TimePoint now);
  bool pinged_recently(const PeerState& st, const SocketAddr& to, TimePoint now) const;
  bool answer_allowed(PeerState& st, TimePoint now);
  void add_candidate(Peer& p, const SocketAddr& a);
  void note_observed(const SocketAddr& a, TimePoint now);
  void arm_timer(Duration after);

  Strand strand_;
  std::shared_ptr<PathSocket> path_;
  std::shared_ptr<const Identity> identity_;
  asio::steady_timer timer_;
  std::map<EndpointId, PeerState> states_;
  // Our addresses as peers' pongs reported them (a NAT's mapping towards them).
  std::deque<std::pair<SocketAddr, TimePoint>> observed_;
  bool idle_ = true;  // the timer runs at its slow idle period
  bool stopped_ = false;
  Counters counters_;
};

}  // namespace zof::net
