// Two endpoints whose packets go through a real zof-relay: connections with
// no direct address, the path they report, and the switch to a direct path
// when one works.
#include <gtest/gtest.h>
#include <sodium.h>

#include "net/test_util.hpp"
#include "relay/addr_discovery.hpp"
#include "relay/net_transport.hpp"
#include "relay/test_support.hpp"

namespace zof::relay::test {
namespace {

using net::BiStream;
using net::Connection;
using net::Endpoint;
using net::EndpointAddr;
using net::PathKind;
using net::test::bind_or_die;
using net::test::close_all;
using net::test::loopback_addr;
using net::test::run;
using net::test::spawn;

constexpr const char* kAlpn = "zof/test/relay";

net::EndpointConfig relayed_config(const std::string& relay_url) {
  auto c = net::test::config({kAlpn});
  c.relay_urls = {relay_url};
  ClientOptions timings;
  timings.keepalive = 500ms;
  timings.backoff_initial = 50ms;
  timings.backoff_max = 500ms;
  c.relay_transport = relay_transport_factory(timings);
  // These tests are about the relay path itself; hole punching would move
  // their loopback connections to the direct path.
  c.transport.hole_punching = false;
  return c;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  randombytes_buf_deterministic(b.data(), b.size(), std::array<std::uint8_t, 32>{static_cast<std::uint8_t>(seed)}.data());
  return b;
}

// The acceptor echoes one stream back; the dialler sends data and checks the echo.
Task<Result<Bytes>> echo_once(Connection dialled, Bytes data) {
  auto st = co_await dialled.open_bi();
  ZOF_CO_CHECK(st);
  auto reader = spawn(co_await asio::this_coro::executor, st->recv.read_to_end(8u << 20));
  ZOF_CO_CHECK(co_await st->send.write(data));
  ZOF_CO_CHECK(co_await st->send.finish());
  co_return std::move(*co_await reader.next());
}

Task<void> echo_server(std::shared_ptr<Endpoint> ep, QueueSender<Connection> accepted) {
  auto conn = co_await ep->accept();
  if (!conn.ok()) co_return;
  accepted.push(*conn);
  auto st = co_await conn->accept_bi();
  if (!st.ok()) co_return;
  auto all = co_await st->recv.read_to_end(8u << 20);
  if (!all.ok()) co_return;
  (void)co_await st->send.write(*all);
  (void)co_await st->send.finish();
  co_await conn->closed();
}

struct Pair {
  std::shared_ptr<Endpoint> server, client;
};

Pair online_pair(Runtime& rt, const RelayProcess& relay) {
  Pair p{bind_or_die(rt, relayed_config(relay.url())), bind_or_die(rt, relayed_config(relay.url()))};
  for (auto& ep : {p.server, p.client}) {
    auto online = run(rt, ep->wait_online(10s));
    EXPECT_TRUE(online.ok()) << online.error().to_string();
    // Online: the address names the home relay.
    EXPECT_EQ(ep->addr().relay_url, relay.url());
  }
  return p;
}

TEST(RelayPath, EndpointsWithoutDirectAddressesTalkThroughTheRelay) {
  RelayProcess relay;
  Runtime rt(2);
  auto p = online_pair(rt, relay);
  auto [acc_tx, acc_rx] = make_queue<Connection>();
  asio::co_spawn(rt.executor(), echo_server(p.server, std::move(acc_tx)), asio::detached);

  // Only the id and the relay: nothing to try directly.
  EndpointAddr target{p.server->id(), relay.url(), {}};
  const Bytes data = pattern(3u << 20, 1);
  struct Out {
    Result<Bytes> echo;
    PathKind client_path, server_path;
    net::EndpointId seen;
  };
  auto out = run(rt, [](std::shared_ptr<Endpoint> client, EndpointAddr target, Bytes data,
                        QueueReceiver<Connection>& accepted) -> Task<Result<Out>> {
    auto conn = co_await client->connect(target, kAlpn, 15s);
    ZOF_CO_CHECK(conn);
    auto echo = co_await echo_once(*conn, data);
    auto in = co_await accepted.next();
    if (!in) co_return Error("no connection accepted");
    co_return Out{std::move(echo), conn->path(), in->path(), in->remote_id()};
  }(p.client, target, data, acc_rx));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_TRUE(out->echo.ok()) << out->echo.error().to_string();
  EXPECT_EQ(*out->echo, data);
  EXPECT_EQ(out->client_path, PathKind::Relayed);
  EXPECT_EQ(out->server_path, PathKind::Relayed);
  EXPECT_EQ(out->seen, p.client->id());
  // Every byte went through the relay.
  std::string st = relay.status_now();
  EXPECT_GT(status_field(st, "bytes"), 2 * data.size()) << st;
  close_all(rt, {p.client, p.server});
}

TEST(RelayPath, FullAddressSettlesOnTheDirectPath) {
  RelayProcess relay;
  Runtime rt(2);
  auto p = online_pair(rt, relay);
  auto [acc_tx, acc_rx] = make_queue<Connection>();
  asio::co_spawn(rt.executor(), echo_server(p.server, std::move(acc_tx)), asio::detached);

  // Relay URL and the direct (loopback) addresses: both are tried at once.
  EndpointAddr target = loopback_addr(*p.server);
  ASSERT_EQ(target.relay_url, relay.url());
  ASSERT_FALSE(target.direct_addresses.empty());
  const Bytes data = pattern(1u << 20, 2);
  auto out = run(rt, [](std::shared_ptr<Endpoint> client, EndpointAddr target, Bytes data)
                      -> Task<Result<std::pair<Bytes, std::vector<PathKind>>>> {
    auto conn = co_await client->connect(target, kAlpn, 15s);
    ZOF_CO_CHECK(conn);
    auto watch = conn->watch_path();
    std::vector<PathKind> seen{watch.current};
    ZOF_CO_TRY(Bytes echo, co_await echo_once(*conn, data));
    // The path settles on direct: wait for the change if it has not come yet.
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    while (seen.back() != PathKind::Direct) {
      if (auto k = watch.changes.try_pop()) {
        seen.push_back(*k);
        continue;
      }
      if (limit.expiry() < std::chrono::steady_clock::now()) break;
      co_await sleep_for(20ms);
    }
    co_return std::make_pair(std::move(echo), std::move(seen));
  }(p.client, target, data));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->first, data);
  EXPECT_EQ(out->second.back(), PathKind::Direct);
  for (std::size_t i = 1; i < out->second.size(); ++i) EXPECT_NE(out->second[i], out->second[i - 1]);
  close_all(rt, {p.client, p.server});
}

TEST(RelayPath, AddressChangesWhenTheHomeRelayComesAndGoes) {
  auto relay = std::make_unique<RelayProcess>();
  std::uint16_t port = relay->port();
  std::string url = relay->url();
  Runtime rt(2);
  auto ep = bind_or_die(rt, relayed_config(url));
  ASSERT_TRUE(run(rt, ep->wait_online(10s)).ok());
  EXPECT_EQ(ep->watch_addr().current.relay_url, url);

  // The relay restarts: the endpoint goes offline and comes back on its own.
  relay->signal(SIGTERM);
  ASSERT_EQ(relay->wait_exit(), 0);
  bool offline = false;
  for (int i = 0; i < 50 && !offline; ++i) offline = !run(rt, ep->wait_online(100ms)).ok();
  EXPECT_TRUE(offline);
  relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, port);
  auto online = run(rt, ep->wait_online(10s));
  EXPECT_TRUE(online.ok()) << online.error().to_string();
  EXPECT_EQ(ep->addr().relay_url, url);
  close_all(rt, {ep});
}


// The first report, waiting for it when there is none yet.
std::optional<net::NetReport> first_report(Runtime& rt, Endpoint& ep) {
  auto watch = ep.watch_net_report();
  if (watch.current) return watch.current;
  return net::test::run_next(rt, watch.changes, 30s);
}

TEST(NetReport, ARealRelayMeasuresUdpTheMappingAndTheLatencies) {
  struct Case {
    const char* what;
    std::vector<std::string> relay_args;
    bool udp;
  } cases[] = {
      {"address discovery on two ports", {}, true},
      {"no address discovery", {"--addr-discovery", "off"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayProcess relay(c.relay_args);
    Runtime rt(2);
    auto ep = bind_or_die(rt, relayed_config(relay.url()));
    auto report = first_report(rt, *ep);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->udp_v4, c.udp);
    EXPECT_FALSE(report->udp_v6);
    std::vector<net::RelayLatency::Method> methods;
    for (const auto& l : report->latencies) {
      EXPECT_EQ(l.url, relay.url());
      methods.push_back(l.method);
    }
    EXPECT_EQ(report->preferred_relay, relay.url());
    if (c.udp) {
      // No NAT on loopback: both ports saw our socket, so the mapping does
      // not vary, and what they saw is where QUIC listens.
      EXPECT_EQ(report->mapping_varies_v4, std::optional<bool>(false));
      ASSERT_TRUE(report->global_v4.has_value());
      EXPECT_EQ(report->global_v4->port, ep->bound_sockets().front().port);
      EXPECT_EQ(methods, (std::vector{net::RelayLatency::Method::Https, net::RelayLatency::Method::AddrDiscoveryV4}));
    } else {
      EXPECT_FALSE(report->mapping_varies_v4.has_value());
      EXPECT_EQ(methods, (std::vector{net::RelayLatency::Method::Https}));
    }
    close_all(rt, {ep});
  }
}

// Answers to the endpoint's probes that do not come from the relay it is
// logged in to: dropped, while the genuine answer to the same probe counts.
TEST(AddrDiscovery, ForgedAnswersAreRefusedAndTheGenuineOneCounts) {
  RelayProcess relay;
  Runtime rt(2);
  KeyPair kp = KeyPair::generate();
  PoolOptions o;
  o.urls = {relay.url()};
  o.id = kp.id;
  o.signer = kp.signer();
  o.client.keepalive = 500ms;
  auto pool = RelayPool::create(rt.executor(), o, [](std::vector<ClientEvent>&&) {}, [](const PoolStatus&) {}).value();

  std::mutex mu;
  std::vector<std::pair<SocketAddr, Bytes>> probes;
  std::vector<std::vector<SocketAddr>> updates;
  std::optional<net::NetReport> report;
  AddrDiscovery::Timings t;
  t.resend = {0ms};  // one probe per destination, answered by hand below
  t.answer_wait = 4s;
  auto ad = AddrDiscovery::create(
      rt.executor(), pool, std::nullopt,
      [&](const SocketAddr& to, ByteSpan d) {
        std::lock_guard l(mu);
        probes.emplace_back(to, Bytes(d.begin(), d.end()));
      },
      [&](std::vector<SocketAddr> addrs, std::optional<net::NetReport> r) {
        std::lock_guard l(mu);
        updates.push_back(std::move(addrs));
        if (r) report = std::move(r);
      },
      t);
  pool->set_client_listener([w = std::weak_ptr<AddrDiscovery>(ad)] {
    if (auto a = w.lock()) a->sessions_changed();
  });
  pool->start();
  ad->start();

  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !probes.empty();
  }));
  SocketAddr dest;
  Bytes probe;
  {
    std::lock_guard l(mu);
    std::tie(dest, probe) = probes.front();
  }
  ASSERT_TRUE(is_addr_probe(probe));
  AddrNonce nonce;
  std::copy(probe.begin() + 7 + 32, probe.begin() + 7 + 32 + 16, nonce.begin());
  const SocketAddr fake = SocketAddr::v4({6, 6, 6, 6}, 6);

  AddrKey guessed{};
  Bytes forged = encode_addr_answer(guessed, kp.id, nonce, fake);
  ad->on_udp(dest, forged);
  // The genuine answer to the same probe, with one bit of the address changed.
  UdpPeer udp;
  udp.send(probe, dest.port);
  auto genuine = udp.receive();
  ASSERT_TRUE(genuine.has_value());
  Bytes tampered = *genuine;
  tampered[7 + 16 + 1] ^= 1;
  ad->on_udp(dest, tampered);
  ad->on_udp(dest, *genuine);

  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return report.has_value();
  }, 20s));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(report->udp_v4);
    ASSERT_TRUE(report->global_v4.has_value());
    EXPECT_EQ(*report->global_v4, udp.local());
    for (const auto& u : updates) {
      for (const auto& a : u) EXPECT_NE(a, fake);
    }
  }
  ad->stop();
  pool->stop();
  ASSERT_TRUE(eventually([&] { return ad->stopped() && pool->drained(); }));
}

}  // namespace
}  // namespace zof::relay::test
