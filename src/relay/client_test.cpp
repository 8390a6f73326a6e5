// RelayClient and RelayPool against real zof-relay processes on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <deque>
#include <thread>

#include "relay/relay_pool.hpp"
#include "relay/test_support.hpp"

namespace zof::relay::test {
namespace {

using Clock = std::chrono::steady_clock;

// Collects what a client or pool delivers, from any thread.
struct Inbox {
  std::mutex mu;
  std::deque<ClientEvent> events;
  std::vector<ClientState> states;
  std::vector<PoolStatus> statuses;

  void add(std::vector<ClientEvent>&& burst) {
    std::lock_guard l(mu);
    for (ClientEvent& e : burst) events.push_back(std::move(e));
  }
  std::optional<ClientEvent> pop(std::chrono::milliseconds limit = 10s) {
    std::optional<ClientEvent> out;
    eventually(
        [&] {
          std::lock_guard l(mu);
          if (events.empty()) return false;
          out = std::move(events.front());
          events.pop_front();
          return true;
        },
        limit);
    return out;
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return events.size();
  }
};

ClientOptions fast_options(const std::string& url, const KeyPair& kp) {
  ClientOptions o;
  o.url = url;
  o.id = kp.id;
  o.signer = kp.signer();
  o.keepalive = 200ms;
  o.backoff_initial = 50ms;
  o.backoff_max = 400ms;
  o.connect_timeout = 5s;
  return o;
}

std::shared_ptr<RelayClient> make_client(Runtime& rt, ClientOptions o, Inbox& inbox) {
  auto c = RelayClient::create(rt.executor(), std::move(o)).value();
  c->set_handlers([&inbox](std::vector<ClientEvent>&& burst) { inbox.add(std::move(burst)); },
                  [&inbox](const ClientState& s) {
                    std::lock_guard l(inbox.mu);
                    inbox.states.push_back(s);
                  });
  c->start();
  return c;
}

bool connected(const std::shared_ptr<RelayClient>& c) {
  return eventually([&] { return c->state().connected; });
}

Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return b;
}

// A relay with two clients, a and b, connected to it.
class RelayClientPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = make_client(rt, fast_options(relay.url(), a), ia);
    cb = make_client(rt, fast_options(relay.url(), b), ib);
    ASSERT_TRUE(connected(ca));
    ASSERT_TRUE(connected(cb));
  }

  RelayProcess relay;
  Runtime rt{2};
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Inbox ia, ib;
  std::shared_ptr<RelayClient> ca, cb;
};

TEST_F(RelayClientPair, ExchangesPacketsAndMeasuresLatency) {

  constexpr int kPackets = 200;
  for (int i = 0; i < kPackets; ++i) EXPECT_TRUE(ca->send(b.id, payload(1 + i * 37, static_cast<std::uint8_t>(i))));
  for (int i = 0; i < kPackets; ++i) {
    auto ev = ib.pop();
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ(ev->kind, ClientEvent::Kind::Packet);
    EXPECT_EQ(ev->peer, a.id);
    EXPECT_EQ(ev->data, payload(1 + i * 37, static_cast<std::uint8_t>(i)));
  }
  EXPECT_TRUE(cb->send(a.id, payload(kMaxDatagram, 1)));
  auto back = ia.pop();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->peer, b.id);
  EXPECT_EQ(back->data.size(), kMaxDatagram);
  // Too large for one frame: refused locally, not sent.
  EXPECT_FALSE(ca->send(b.id, Bytes(kMaxDatagram + 1)));
  EXPECT_EQ(ca->counters().dropped, 1u);
  // Keep-alive round trips give a latency.
  EXPECT_TRUE(eventually([&] { return ca->state().latency.has_value(); }));
  ca->stop();
  cb->stop();
}

// A batch leaves as one queue entry and arrives as its datagrams, in order,
// the short last one included; what the queue cannot take is dropped and
// counted, what it can is still sent.
TEST_F(RelayClientPair, BatchesArriveAsTheirDatagrams) {
  struct Case {
    std::size_t bytes, segment, want;
  };
  const Case cases[] = {
      {5 * 1200 + 700, 1200, 6},  // five full segments and a short one
      {1200, 1200, 1},
      {3000, 0, 1},  // segment 0: the batch is one datagram
      {0, 1200, 1},  // an empty datagram, as send() of one
  };
  for (const Case& c : cases) {
    const Bytes batch = payload(c.bytes, static_cast<std::uint8_t>(c.bytes));
    EXPECT_EQ(ca->send_batch(b.id, batch, c.segment), c.want) << c.bytes;
    const std::size_t seg = c.segment == 0 ? c.bytes : c.segment;
    for (std::size_t i = 0; i < c.want; ++i) {
      auto ev = ib.pop();
      ASSERT_TRUE(ev.has_value()) << c.bytes << " #" << i;
      EXPECT_EQ(ev->peer, a.id);
      const std::size_t off = i * seg;
      EXPECT_EQ(ev->data, Bytes(batch.begin() + static_cast<std::ptrdiff_t>(off),
                                batch.begin() + static_cast<std::ptrdiff_t>(std::min(off + seg, batch.size()))))
          << c.bytes << " #" << i;
    }
  }
  EXPECT_EQ(ca->send_batch(b.id, Bytes(2 * (kMaxDatagram + 1)), kMaxDatagram + 1), 0u);
  EXPECT_EQ(ca->counters().dropped, 2u);
  ca->stop();
  cb->stop();
}

TEST(RelayClient, BatchLargerThanTheQueueIsCutAtTheQueue) {
  RelayProcess relay;
  Runtime rt{2};
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Inbox ia, ib;
  ClientOptions small = fast_options(relay.url(), a);
  // Room for three 1000-byte datagrams with their frame headers and ids.
  small.queue_bytes = 3 * (kFrameHeaderSize + kIdSize + 1000) + 10;
  auto ca = make_client(rt, small, ia);
  auto cb = make_client(rt, fast_options(relay.url(), b), ib);
  ASSERT_TRUE(connected(ca));
  ASSERT_TRUE(connected(cb));
  const Bytes batch = payload(5000, 9);
  EXPECT_EQ(ca->send_batch(b.id, batch, 1000), 3u);
  EXPECT_EQ(ca->counters().dropped, 2u);
  for (int i = 0; i < 3; ++i) {
    auto ev = ib.pop();
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ(ev->data, Bytes(batch.begin() + i * 1000, batch.begin() + (i + 1) * 1000));
  }
  ca->stop();
  cb->stop();
}

// What was queued before stop() still leaves, also while the peer keeps
// sending: the last packets of an endpoint that closes are its connection
// closes, and the reader used to close the connection under the writer as
// soon as a frame came in after the stop.
TEST_F(RelayClientPair, PacketsQueuedAtStopLeaveWhileFramesArrive) {

  // b sends to a all along (bounded: at most a few seconds of it).
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const Bytes p = payload(1200, 7);
    for (int i = 0; i < 200000 && flooding.load(); ++i) {
      if (!cb->send(a.id, p)) std::this_thread::sleep_for(1ms);
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(eventually([&] { return ia.size() > 100; }));

  constexpr int kPackets = 300;
  for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(ca->send(b.id, payload(1200, static_cast<std::uint8_t>(i))));
  ca->stop();
  EXPECT_TRUE(eventually([&] { return ca->drained(); }));
  int got = 0;
  while (auto ev = ib.pop(3s)) {
    if (ev->kind == ClientEvent::Kind::Packet && ev->peer == a.id) ++got;
    if (got == kPackets) break;
  }
  EXPECT_EQ(got, kPackets);
  flooding = false;
  flood.join();
  cb->stop();
}

TEST_F(RelayClientPair, ReportsPeerGone) {
  KeyPair nobody = KeyPair::generate();
  ca->send(nobody.id, payload(10, 1));
  auto ev = ia.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, ClientEvent::Kind::PeerGone);
  EXPECT_EQ(ev->peer, nobody.id);
  EXPECT_EQ(ev->reason, GoneReason::Unknown);
  ca->send(b.id, payload(10, 2));
  ASSERT_TRUE(ib.pop().has_value());
  cb->stop();
  ev = ia.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, ClientEvent::Kind::PeerGone);
  EXPECT_EQ(ev->peer, b.id);
  EXPECT_EQ(ev->reason, GoneReason::Departed);
  ca->stop();
}

TEST(RelayClient, ThroughConnectProxyWithBasicAuth) {
  RelayProcess relay;
  Runtime rt(2);
  // "user:pa ss" as Basic credentials.
  ConnectProxy proxy(std::string("dXNlcjpwYSBzcw=="));
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Inbox ia, ib, ibad;
  auto oa = fast_options(relay.url(), a);
  oa.proxy_url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  auto ca = make_client(rt, oa, ia);
  auto cb = make_client(rt, fast_options(relay.url(), b), ib);
  ASSERT_TRUE(connected(ca));
  ASSERT_TRUE(connected(cb));
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_EQ(proxy.last_target(), "127.0.0.1:" + std::to_string(relay.port()));
  ca->send(b.id, payload(100, 3));
  auto ev = ib.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->peer, a.id);
  cb->send(a.id, payload(100, 4));
  ASSERT_TRUE(ia.pop().has_value());

  // Wrong password: the proxy refuses, the client says why and keeps trying.
  KeyPair c = KeyPair::generate();
  auto oc = fast_options(relay.url(), c);
  oc.proxy_url = "http://user:wrong@127.0.0.1:" + std::to_string(proxy.port());
  auto cc = make_client(rt, oc, ibad);
  ASSERT_TRUE(eventually([&] { return proxy.refused() >= 2; }));
  EXPECT_FALSE(cc->state().connected);
  EXPECT_NE(cc->state().last_error.find("407"), std::string::npos) << cc->state().last_error;
  // The password never shows in what the client reports.
  EXPECT_EQ(cc->state().last_error.find("wrong"), std::string::npos);
  ca->stop();
  cb->stop();
  cc->stop();
}

TEST(RelayClient, ReconnectsAfterRelayRestart) {
  Runtime rt(2);
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Inbox ia, ib;
  auto relay = std::make_unique<RelayProcess>();
  std::uint16_t port = relay->port();
  auto ca = make_client(rt, fast_options(relay->url(), a), ia);
  auto cb = make_client(rt, fast_options(relay->url(), b), ib);
  ASSERT_TRUE(connected(ca));
  ASSERT_TRUE(connected(cb));
  relay->signal(SIGTERM);
  ASSERT_EQ(relay->wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return !ca->state().connected && !cb->state().connected; }));
  EXPECT_FALSE(ca->send(b.id, payload(5, 5)));  // dropped while down
  relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, port);
  ASSERT_TRUE(connected(ca));
  ASSERT_TRUE(connected(cb));
  EXPECT_GE(ca->counters().connects, 2u);
  ca->send(b.id, payload(50, 6));
  auto ev = ib.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, payload(50, 6));
  ca->stop();
  cb->stop();
}

TEST(RelayClient, RefusesRelaysItCannotTrust) {
  auto& shared = SharedPki::get();
  TempDir dir;
  TestPki stranger(dir.path(), "stranger");
  struct Case {
    const char* what;
    TestPki::Leaf leaf;
  } cases[] = {
      {"unknown CA", stranger.issue("s1", "IP:127.0.0.1,DNS:localhost")},
      {"name mismatch", shared.pki.issue("s2-" + std::to_string(::getpid()), "DNS:elsewhere.example")},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayProcess relay({}, 0, c.leaf);
    KeyPair a = KeyPair::generate();
    Inbox ia;
    auto ca = make_client(rt, fast_options(relay.url(), a), ia);
    ASSERT_TRUE(eventually([&] { return !ca->state().last_error.empty(); }));
    EXPECT_FALSE(ca->state().connected);
    EXPECT_NE(ca->state().last_error.find("certificate verify failed"), std::string::npos)
        << ca->state().last_error;
    ca->stop();
  }
}

TEST(RelayHome, ChoiceTable) {
  using ms = std::chrono::milliseconds;
  auto up = [](int latency) { return HomeCandidate{true, ms(latency), false}; };
  HomeCandidate down{false, std::nullopt, true};
  HomeCandidate pending{false, std::nullopt, false};
  HomeCandidate unmeasured{true, std::nullopt, false};
  struct Case {
    const char* what;
    std::vector<HomeCandidate> c;
    std::optional<std::size_t> current;
    bool settled;
    std::optional<std::size_t> want;
  } cases[] = {
      {"lowest latency wins", {up(30), up(10), up(20)}, {}, false, 1},
      {"waits for a relay still trying", {up(30), pending}, {}, false, {}},
      {"settled: stops waiting", {up(30), pending}, {}, true, 0},
      {"failed relays are not waited for", {down, up(40)}, {}, false, 1},
      {"measured beats unmeasured", {unmeasured, up(50)}, {}, true, 1},
      {"home sticks while connected", {up(50), up(5)}, 0, true, 0},
      {"failed home is replaced by the best other", {down, up(30), up(20)}, 0, true, 2},
      {"nothing connected keeps the old home", {down, down}, 1, true, 1},
      {"nothing at all", {down, down}, {}, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_home(c.c, c.current, c.settled), c.want) << c.what;
}

TEST(RelayPool, HomeFailoverAndPeersOnOtherRelays) {
  auto r1 = std::make_unique<RelayProcess>();
  RelayProcess r2;
  Runtime rt(2);
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Inbox ia, ib;
  auto pool_for = [&](const KeyPair& kp, std::vector<std::string> urls, Inbox& inbox) {
    PoolOptions o;
    o.urls = std::move(urls);
    o.id = kp.id;
    o.signer = kp.signer();
    o.client = fast_options("", kp);
    o.settle = 2s;
    auto p = RelayPool::create(
                 rt.executor(), o, [&inbox](std::vector<ClientEvent>&& burst) { inbox.add(std::move(burst)); },
                 [&inbox](const PoolStatus& s) {
                   std::lock_guard l(inbox.mu);
                   inbox.statuses.push_back(s);
                 })
                 .value();
    p->start();
    return p;
  };
  // a uses both relays (with a duplicate spelling); b only the second.
  auto pa = pool_for(a, {r1->url(), r2.url(), r2.url() + "/"}, ia);
  auto pb = pool_for(b, {r2.url()}, ib);
  ASSERT_TRUE(eventually([&] { return pa->status().connected && pb->status().connected; }));
  EXPECT_EQ(pa->relays().size(), 2u);
  std::string home_a = pa->status().home_url.value();
  EXPECT_TRUE(home_a == r1->url() || home_a == r2.url()) << home_a;
  EXPECT_EQ(pb->status().home_url.value(), r2.url());

  // a reaches b on b's home relay, naming it; b answers through its home.
  pa->send(b.id, r2.url(), payload(64, 1));
  auto ev = ib.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->peer, a.id);
  pb->send(a.id, "", payload(64, 2));
  ev = ia.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->peer, b.id);

  // The relay a names changes from packet to packet: each goes where its
  // own URL says (b is not on r1 yet, so only the second one reaches it).
  pa->send(b.id, r1->url(), payload(16, 4));
  pa->send(b.id, r2.url() + "/", payload(16, 5));
  ev = ib.pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, payload(16, 5));

  // b names a relay outside its set: b connects to it on demand. The first
  // packets are dropped while that connection comes up, so keep sending.
  // (r1 may have told a that b is not there: only b's packet counts.)
  ASSERT_TRUE(eventually([&] {
    pb->send(a.id, r1->url(), payload(8, 3));
    auto got = ia.pop(100ms);
    return got && got->kind == ClientEvent::Kind::Packet && got->data == payload(8, 3);
  }));
  EXPECT_EQ(pb->relays().size(), 2u);

  // a's home relay goes away: the other one takes over.
  if (home_a == r1->url()) {
    r1->signal(SIGTERM);
    ASSERT_EQ(r1->wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return pa->status().home_url == r2.url() && pa->status().connected; }));
  } else {
    r2.signal(SIGTERM);
    ASSERT_EQ(r2.wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return pa->status().home_url == r1->url() && pa->status().connected; }));
  }
  {
    std::lock_guard l(ia.mu);
    ASSERT_GE(ia.statuses.size(), 2u);
    EXPECT_EQ(ia.statuses.back(), pa->status());
  }
  pa->stop();
  pb->stop();
}

}  // namespace
}  // namespace zof::relay::test
