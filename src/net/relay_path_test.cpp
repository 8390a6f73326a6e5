// Endpoints with a relay transport plugged in (an in-process fake relay):
// relayed connections, the move to a direct path, and online state.
#include <gtest/gtest.h>

#include "net/fake_relay.hpp"
#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace test;

constexpr const char* kRelay = "https://relay.test/";

EndpointConfig relay_config(std::vector<std::string> alpns, const FakeRelayFactory& f) {
  EndpointConfig c = config(std::move(alpns));
  c.relay_urls = {kRelay};
  c.relay_transport = f.factory();
  return c;
}

TEST(RelayPath, ConnectionThroughTheRelayAloneIsRelayedOnBothSides) {
  Runtime rt(2);
  FakeRelayFactory relay;
  // Without hole punching, which would soon find the loopback path.
  auto no_punching = [&](std::vector<std::string> alpns) {
    auto c = relay_config(std::move(alpns), relay);
    c.transport.hole_punching = false;
    return c;
  };
  auto server = bind_or_die(rt, no_punching({"t"}));
  auto client = bind_or_die(rt, no_punching({}));
  ASSERT_TRUE(run(rt, server->wait_online(5s)).ok());
  EXPECT_EQ(server->addr().relay_url, std::optional<std::string>(kRelay));
  auto out = run(rt, [](auto s, auto c) -> Task<Result<std::pair<PathKind, PathKind>>> {
    auto in = spawn(co_await asio::this_coro::executor, s->accept());
    // No direct address at all: only the relay can carry this.
    auto conn = co_await c->connect(EndpointAddr{s->id(), kRelay, {}}, "t", 5s);
    ZOF_CO_CHECK(conn);
    auto accepted = std::move(*co_await in.next());
    ZOF_CO_CHECK(accepted);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Connection a) -> Task<void> {
          auto st = co_await a.accept_bi();
          if (!st.ok()) co_return;
          auto data = co_await st->recv.read_to_end(1024);
          if (data.ok()) (void)co_await st->send.write(*data);
          (void)co_await st->send.finish();
        }(*accepted),
        asio::detached);
    ZOF_CO_CHECK(co_await echo_once(*conn));
    EXPECT_EQ(accepted->remote_id(), c->id());
    co_return std::make_pair(conn->path(), accepted->path());
  }(server, client));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->first, PathKind::Relayed);
  EXPECT_EQ(out->second, PathKind::Relayed);
  EXPECT_GT(relay.hub->delivered(), 0u);
  close_all(rt, {client, server});
}

TEST(RelayPath, AWorkingDirectAddressTakesOverAndTheChangeIsReported) {
  Runtime rt(2);
  FakeRelayFactory relay;
  auto server = bind_or_die(rt, relay_config({"t"}, relay));
  auto client = bind_or_die(rt, relay_config({}, relay));
  // Accepting before the client dials: the echo loop's first accept() runs
  // on another thread and could come after the client's first packet,
  // which is then refused.
  server->start_accepting();
  asio::co_spawn(rt.executor(), echo_connections(server), asio::detached);
  auto seen = run(rt, [](auto s, auto c) -> Task<Result<std::vector<PathKind>>> {
    auto conn = co_await c->connect(EndpointAddr{s->id(), kRelay, {}}, "t", 5s);
    ZOF_CO_CHECK(conn);
    auto watch = conn->watch_path();
    std::vector<PathKind> kinds{watch.current};
    // Learning the server's direct address (here: from a second dial with
    // a full address) lets the first connection probe it too.
    auto second = co_await c->connect(loopback_addr(*s), "t", 5s);
    ZOF_CO_CHECK(second);
    for (int i = 0; i < 200 && kinds.back() != PathKind::Direct; ++i) {
      ZOF_CO_CHECK(co_await echo_once(*conn));
      while (auto k = watch.changes.try_pop()) kinds.push_back(*k);
    }
    co_return kinds;
  }(server, client));
  ASSERT_TRUE(seen.ok()) << seen.error().to_string();
  ASSERT_GE(seen->size(), 2u);
  EXPECT_EQ(seen->front(), PathKind::Relayed);
  EXPECT_EQ(seen->back(), PathKind::Direct);
  close_all(rt, {client, server});
}

TEST(RelayPath, OnlineWaitsForTheHomeRelay) {
  Runtime rt(2);
  FakeRelayFactory relay;
  relay.start_connected = false;
  auto ep = bind_or_die(rt, relay_config({}, relay));
  auto watch = ep->watch_addr();
  EXPECT_FALSE(watch.current.relay_url.has_value());
  auto early = run(rt, ep->wait_online(200ms));
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().to_string().find("did not come online within 200 ms"), std::string::npos)
      << early.error().to_string();
  auto later = spawn(rt.executor(), ep->wait_online(10s));
  ASSERT_EQ(relay.made->size(), 1u);
  relay.made->front()->set_connected(true);
  auto online = run_next(rt, later);
  ASSERT_TRUE(online.has_value());
  EXPECT_TRUE(online->ok()) << online->error().to_string();
  auto changed = run_next(rt, watch.changes);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->relay_url, std::optional<std::string>(kRelay));
  EXPECT_EQ(ep->addr().relay_url, std::optional<std::string>(kRelay));
  close_all(rt, {ep});
  // The endpoint stopped its relay transport: nothing more arrives.
  EXPECT_FALSE(run_next(rt, watch.changes).has_value());
}

}  // namespace
}  // namespace zof::net
