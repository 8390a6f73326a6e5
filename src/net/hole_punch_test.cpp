// Hole punching: the exchange on one path socket with hand-made messages from
// a peer (what confirms a path and what is refused), and two endpoints whose
// connection starts through the relay and moves to the direct path.
#include "net/hole_punch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "net/fake_relay.hpp"
#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace std::chrono_literals;
using test::echo_connections;
using test::echo_once;
using test::on_strand;
using test::run_next;

constexpr const char* kRelay = "https://relay.test/";


// A bare UDP socket that stands for the peer's address: collects what arrives.
struct PeerSocket : PathSocket::Receiver {
  explicit PeerSocket(Runtime& rt) : strand(asio::make_strand(rt.executor())) {
    PathSocket::Options o;
    o.bind_v4 = SocketAddr::v4({127, 0, 0, 1}, 0);
    ps = PathSocket::open(strand, o).value();
    on_strand(strand, [this] {
      ps->start(*this);
      return 0;
    });
  }
  ~PeerSocket() {
    on_strand(strand, [this] {
      ps->close();
      return 0;
    });
  }
  void on_datagram(const Source&, std::span<std::uint8_t>, TimePoint) override {}
  void on_batch_end(TimePoint) override {}
  void on_writable() override {}
  void on_discovery(const Source&, ByteSpan data) override {
    std::lock_guard lock(mu);
    got.emplace_back(data.begin(), data.end());
    cv.notify_all();
  }
  // The next datagram that arrived (waiting at most 5 s).
  std::optional<Bytes> next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return !got.empty(); })) return std::nullopt;
    Bytes d = std::move(got.front());
    got.erase(got.begin());
    return d;
  }
  SocketAddr addr() const { return ps->bound_addresses().front(); }

  Strand strand;
  std::shared_ptr<PathSocket> ps;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> got;
};

struct NullReceiver : PathSocket::Receiver {
  void on_datagram(const Source&, std::span<std::uint8_t>, TimePoint) override {}
  void on_batch_end(TimePoint) override {}
  void on_writable() override {}
};

// One path socket with a hole puncher and a relay (us), and the peer played
// by hand: its key, a UDP socket at its address, its relay inbox.
struct Rig {
  Rig() {
    PathSocket::Options o;
    o.bind_v4 = SocketAddr::v4({127, 0, 0, 1}, 0);
    ps = PathSocket::open(strand, o).value();
    auto [relay_tx, rx] = make_queue<RelayDatagram>();
    relay_rx = std::move(rx);
    hub->attach(them->id(), std::move(relay_tx));
    auto [inbox_tx, inbox_rx] = make_queue<RelayDatagram>();
    auto [status_tx, status_rx] = make_queue<RelayStatus>();
    relay = std::make_shared<test::FakeRelayTransport>(
        hub, RelayContext{rt.executor(), us, {kRelay}, std::nullopt, std::move(inbox_tx), std::move(status_tx), {}},
        true);
    puncher = std::make_shared<HolePuncher>(strand, ps, us);
    p = on_strand(strand, [&, rx = std::move(inbox_rx)]() mutable {
      ps->start(null_receiver);
      ps->attach_relay(relay, std::move(rx));
      auto p = ps->peer(them->id());
      ps->add_addr_info(*p, EndpointAddr{them->id(), kRelay, {peer_at.addr()}}, t0 - kProbeWindow);
      return p;
    });
  }
  ~Rig() {
    on_strand(strand, [&] {
      puncher->stop();
      ps->close();
      return 0;
    });
  }
  // Sends one QUIC-sized packet to the peer; the path it took.
  PathKind send(TimePoint now) {
    return on_strand(strand, [&] {
      const Bytes pkt(50, 0x41);
      ps->send(*p, pkt, pkt.size(), now);
      return p->selected();
    });
  }
  HolePuncher::Counters tick(TimePoint now) {
    return on_strand(strand, [&] {
      puncher->tick(now);
      return puncher->counters();
    });
  }
  // The next ping that reached the peer's address: its transaction id.
  std::optional<DiscoTxId> next_ping() {
    auto d = peer_at.next();
    if (!d) return std::nullopt;
    auto m = open_disco(key, *d);
    if (!m.ok() || !std::holds_alternative<DiscoPing>(*m)) return std::nullopt;
    return std::get<DiscoPing>(*m).tx;
  }

  Runtime rt{2};
  Strand strand{asio::make_strand(rt.executor())};
  std::shared_ptr<PathSocket> ps;
  NullReceiver null_receiver;
  std::shared_ptr<const Identity> us = Identity::generate();
  std::shared_ptr<const Identity> them = Identity::generate();
  SecretBytes key = them->box_key(us->id()).value();
  PeerSocket peer_at{rt}, elsewhere{rt};
  std::shared_ptr<test::FakeRelayHub> hub = std::make_shared<test::FakeRelayHub>();
  QueueReceiver<RelayDatagram> relay_rx;
  std::shared_ptr<test::FakeRelayTransport> relay;
  std::shared_ptr<HolePuncher> puncher;
  const TimePoint t0 = std::chrono::steady_clock::now();
  std::shared_ptr<Peer> p;
};

TEST(HolePunch, OnlyAPongThatAnswersOurPingConfirmsAPath) {
  Rig rig;
  auto& rt = rig.rt;
  auto& strand = rig.strand;
  auto& ps = rig.ps;
  auto& us = rig.us;
  auto& them = rig.them;
  auto& key = rig.key;
  auto& peer_at = rig.peer_at;
  auto& elsewhere = rig.elsewhere;
  auto& puncher = rig.puncher;
  auto& p = rig.p;
  auto mallory = Identity::generate();
  ASSERT_EQ(rig.send(rig.t0), PathKind::Relayed);  // rounds start
  rig.tick(rig.t0);

  // The round: our addresses through the relay, a ping to the peer's address.
  std::optional<DiscoCallMeMaybe> cmm;
  for (int i = 0; i < 3 && !cmm; ++i) {
    auto d = run_next(rt, rig.relay_rx);
    ASSERT_TRUE(d.has_value());
    if (!is_sealed_discovery(d->data)) continue;  // the QUIC packet we sent
    auto m = open_disco(key, d->data);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_TRUE(std::holds_alternative<DiscoCallMeMaybe>(*m));
    cmm = std::get<DiscoCallMeMaybe>(*m);
  }
  ASSERT_TRUE(cmm.has_value());
  const auto our_addr = ps->bound_addresses().front();
  EXPECT_NE(std::find(cmm->addrs.begin(), cmm->addrs.end(), our_addr), cmm->addrs.end());
  auto ping_tx = rig.next_ping();
  ASSERT_TRUE(ping_tx.has_value());
  const DiscoTxId tx = *ping_tx;

  auto deliver = [&](const Source& from, const Bytes& d) {
    return on_strand(strand, [&] {
      puncher->on_message(from, d, std::chrono::steady_clock::now());
      return std::make_pair(puncher->counters(), p->direct_path());
    });
  };
  const Source from_peer = Source::direct(peer_at.addr());
  DiscoTxId wrong_tx = tx;
  wrong_tx[0] ^= 1;
  const SecretBytes mallory_key = mallory->box_key(us->id()).value();
  struct Refused {
    const char* what;
    Source from;
    Bytes datagram;
  };
  const Refused refused[] = {
      {"a pong sealed by somebody else", from_peer,
       seal_disco(mallory_key, them->id(), DiscoPong{tx, our_addr}).value()},
      {"a pong under another name", from_peer, seal_disco(mallory_key, mallory->id(), DiscoPong{tx, our_addr}).value()},
      {"a pong to no ping of ours", from_peer, seal_disco(key, them->id(), DiscoPong{wrong_tx, our_addr}).value()},
      {"the right pong from another address", Source::direct(elsewhere.addr()),
       seal_disco(key, them->id(), DiscoPong{tx, our_addr}).value()},
      {"the right pong through the relay", Source::relay(them->id()),
       seal_disco(key, them->id(), DiscoPong{tx, our_addr}).value()},
      {"a call-me-maybe the relay says another endpoint sent", Source::relay(mallory->id()),
       seal_disco(key, them->id(), DiscoCallMeMaybe{{elsewhere.addr()}}).value()},
      {"a call-me-maybe over plain UDP", from_peer,
       seal_disco(key, them->id(), DiscoCallMeMaybe{{elsewhere.addr()}}).value()},
  };
  std::uint64_t refusals = on_strand(strand, [&] { return puncher->counters().refused; });
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto [counters, direct] = deliver(r.from, r.datagram);
    EXPECT_EQ(counters.refused, ++refusals);
    EXPECT_EQ(counters.paths_confirmed, 0u);
    EXPECT_FALSE(direct.has_value());
  }

  // The pong that answers our ping, from where we sent it: the path is confirmed.
  const Bytes pong = seal_disco(key, them->id(), DiscoPong{tx, our_addr}).value();
  auto [after, direct] = deliver(from_peer, pong);
  EXPECT_EQ(after.paths_confirmed, 1u);
  EXPECT_EQ(direct, peer_at.addr());
  EXPECT_TRUE(on_strand(strand, [&] { return ps->trusted_direct(*p, std::chrono::steady_clock::now()); }));
  // Once only.
  auto [replayed, _] = deliver(from_peer, pong);
  EXPECT_EQ(replayed.refused, refusals + 1);
  EXPECT_EQ(replayed.pongs_in, 1u);

  // A ping from the peer is answered at its source with the address we saw.
  DiscoTxId their_tx{};
  their_tx.fill(0x5a);
  deliver(from_peer, seal_disco(key, them->id(), DiscoPing{their_tx}).value());
  auto answer = peer_at.next();
  ASSERT_TRUE(answer.has_value());
  auto opened = open_disco(key, *answer);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(*opened, (DiscoMessage{DiscoPong{their_tx, peer_at.addr()}}));

  // Nobody we have a connection with: nothing is answered.
  auto stranger = Identity::generate();
  const SecretBytes stranger_key = stranger->box_key(us->id()).value();
  auto [c, d] = deliver(Source::direct(elsewhere.addr()), seal_disco(stranger_key, stranger->id(), DiscoPing{tx}).value());
  EXPECT_EQ(c.refused, refusals + 2);
  EXPECT_EQ(c.pongs_out, 1u);
}

TEST(HolePunch, ADirectPathThatStopsAnsweringGoesBackToTheRelayAndReturns) {
  Rig rig;
  const TimePoint t0 = rig.t0;
  on_strand(rig.strand, [&] {
    rig.ps->confirm_direct(*rig.p, rig.peer_at.addr(), t0);
    return 0;
  });
  ASSERT_EQ(rig.send(t0), PathKind::Direct);
  // Quiet, but not for long: nothing to do.
  EXPECT_EQ(rig.tick(t0 + kKeepAliveIdle / 2).pings_out, 0u);
  // Quiet for longer: pings, one per gap; unanswered, the relay takes over
  // well before the path socket's own trust would have run out.
  TimePoint t = t0 + kKeepAliveIdle;
  for (int i = 1; i <= kDeadAfterPings; ++i, t += kKeepAliveGap) {
    auto c = rig.tick(t);
    EXPECT_EQ(c.pings_out, static_cast<std::uint64_t>(i));
    EXPECT_EQ(c.paths_lost, 0u);
    EXPECT_EQ(rig.send(t), PathKind::Direct);
  }
  auto lost = rig.tick(t);
  EXPECT_EQ(lost.paths_lost, 1u);
  ASSERT_LT(t - t0, kDirectTrust);
  EXPECT_EQ(rig.send(t), PathKind::Relayed);
  // Relayed: a round pings the old path again; its answer brings it back.
  rig.tick(t);
  std::optional<DiscoTxId> last;
  for (int i = 0; i < kDeadAfterPings + 1; ++i) last = rig.next_ping();
  ASSERT_TRUE(last.has_value());
  const Bytes pong = seal_disco(rig.key, rig.them->id(), DiscoPong{*last, rig.ps->bound_addresses().front()}).value();
  const auto now = std::chrono::steady_clock::now();
  on_strand(rig.strand, [&] {
    rig.puncher->on_message(Source::direct(rig.peer_at.addr()), pong, now);
    return 0;
  });
  EXPECT_EQ(rig.send(now), PathKind::Direct);
}

EndpointConfig relay_config(std::vector<std::string> alpns, const test::FakeRelayFactory& f, bool punch) {
  EndpointConfig c = test::config(std::move(alpns));
  c.relay_urls = {kRelay};
  c.relay_transport = f.factory();
  c.transport.hole_punching = punch;
  return c;
}

// Dials by id alone and echoes for up to 4 s; the path kinds seen, in order.
std::vector<PathKind> relayed_echoes(bool punch) {
  Runtime rt(2);
  test::FakeRelayFactory relay;
  auto server = test::bind_or_die(rt, relay_config({"t"}, relay, punch));
  auto client = test::bind_or_die(rt, relay_config({}, relay, punch));
  server->start_accepting();
  asio::co_spawn(rt.executor(), echo_connections(server), asio::detached);
  auto seen = test::run(rt, [](auto s, auto c) -> Task<Result<std::vector<PathKind>>> {
    auto conn = co_await c->connect(EndpointAddr{s->id(), kRelay, {}}, "t", 5s);
    ZOF_CO_CHECK(conn);
    auto watch = conn->watch_path();
    std::vector<PathKind> kinds{watch.current};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until && kinds.back() != PathKind::Direct) {
      ZOF_CO_CHECK(co_await echo_once(*conn));
      while (auto k = watch.changes.try_pop()) kinds.push_back(*k);
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The connection still carries streams after the move.
    ZOF_CO_CHECK(co_await echo_once(*conn));
    co_return kinds;
  }(server, client));
  test::close_all(rt, {client, server});
  if (!seen.ok()) ADD_FAILURE() << seen.error().to_string();
  return seen.ok() ? *seen : std::vector<PathKind>{};
}

TEST(HolePunch, AConnectionDialledByIdThroughTheRelayMovesToTheDirectPath) {
  const auto kinds = relayed_echoes(true);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), PathKind::Relayed);
  EXPECT_EQ(kinds.back(), PathKind::Direct);
}

TEST(HolePunch, WithHolePunchingOffTheConnectionStaysRelayed) {
  const auto kinds = relayed_echoes(false);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds, std::vector<PathKind>(kinds.size(), PathKind::Relayed));
}

}  // namespace
}  // namespace zof::net
