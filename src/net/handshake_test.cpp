// Handshakes between endpoints on loopback: who proved which key, ALPN,
// refusals, time limits, binding and the address an acceptor learns.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;

// Runs real endpoints in one process over loopback and checks what binding, dialling, accepting
// and closing report. Each test owns a Runtime; most pass a coroutine to run() and check its
// result in the test body. Where both ends must act, accept() is spawned before connect() is
// awaited, since one coroutine cannot wait for both in turn. Failures are recognised by a part of
// their error text, so rewording a message can break a test here.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A UDP socket on loopback that never answers.
struct SilentSocket {
  // The zeroed sin_port lets the kernel pick a free port, which getsockname then reads back.
  // Because the socket is bound, datagrams to it are taken in rather than answered with an ICMP
  // port-unreachable, so a dialler sees silence and not a refusal.
  SilentSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    // The kernel reports the port in network byte order; SocketAddr is given it in host order.
    port = ntohs(sin.sin_port);
  }
  ~SilentSocket() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(Handshake, AcceptorLearnsDiallerIdAndAddress) {
  Runtime rt(2);
  // The first handshake of a process pays one-time TLS set-up; print a few.
  for (int rep = 0; rep < 3; ++rep) {
    auto server = bind_or_die(rt, config({"zof/test/1"}));
    auto client = bind_or_die(rt, config({"zof/test/1"}));
    struct Out {
      EndpointId seen;
      std::string alpn;
      std::optional<SocketAddr> dialler_addr;
      PathKind server_path, client_path;
      ConnectionStats client_stats, server_stats;
    };
    // The endpoints are parameters, not captures: parameters are copied into the coroutine's
    // frame, while captures would live in the temporary lambda object and could be gone when the
    // coroutine resumes.
    auto out = run(rt, [](std::shared_ptr<Endpoint> s, std::shared_ptr<Endpoint> c) -> Task<Result<Out>> {
      auto accepted = spawn(co_await asio::this_coro::executor, s->accept());
      auto conn = co_await c->connect(loopback_addr(*s), "zof/test/1", 5s);
      ZOF_CO_CHECK(conn);
      // Two layers to unwrap: the star takes the queue's optional, and the check below handles
      // accept()'s own Result.
      auto in = std::move(*co_await accepted.next());
      ZOF_CO_CHECK(in);
      // Inside a coroutine only EXPECT_ works: the ASSERT_ macros contain a plain return, which a
      // coroutine may not have.
      EXPECT_EQ(conn->remote_id(), s->id());
      EXPECT_TRUE(conn->is_client());
      EXPECT_FALSE(in->is_client());
      EXPECT_EQ(in->watch_path().current, PathKind::Direct);
      co_return Out{in->remote_id(), in->alpn(), in->remote_address(), in->path(), conn->path(),
                    conn->stats(), in->stats()};
    }(server, client));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->seen, client->id());
    EXPECT_EQ(out->alpn, "zof/test/1");
    // The dialler tried every loopback address of the server (IPv4 and
    // IPv6); the server learnt whichever of the client's sockets got there
    // first.
    ASSERT_TRUE(out->dialler_addr.has_value());
    EXPECT_TRUE(is_loopback(*out->dialler_addr)) << out->dialler_addr->to_string();
    const auto bound = client->bound_sockets();
    // Compares family and port but not the IP. The port is enough to tell which of the client's
    // sockets was used within a family.
    EXPECT_TRUE(std::any_of(bound.begin(), bound.end(), [&](const SocketAddr& b) {
      return b.family == out->dialler_addr->family && b.port == out->dialler_addr->port;
    })) << out->dialler_addr->to_string();
    EXPECT_EQ(out->server_path, PathKind::Direct);
    EXPECT_EQ(out->client_path, PathKind::Direct);
    // The casts to long long below match %lld, since the type that count() returns differs between
    // platforms.
    const auto us = [](Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    std::printf("handshake on loopback: client %lld us, server %lld us\n",
                static_cast<long long>(us(out->client_stats.handshake_time)),
                static_cast<long long>(us(out->server_stats.handshake_time)));
    // Checks the raw tick count, not the microseconds printed above, so a time that rounds down to
    // 0 us would still pass.
    EXPECT_GT(out->client_stats.handshake_time.count(), 0);
    EXPECT_GT(out->server_stats.handshake_time.count(), 0);
    close_all(rt, {client, server});
  }
}

TEST(Handshake, WorksOverIpv6Loopback) {
  Runtime rt(2);
  EndpointConfig c = config({"v6"});
  // Fifteen zero bytes and a 1 are ::1. Port 0 lets the server and the client share this config
  // without clashing.
  c.bind_v6 = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  auto server = Endpoint::bind(rt.executor(), c);
  // A failed server bind is taken to mean that the machine lacks IPv6, so the test is skipped and
  // not failed.
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback: " << server.error().to_string();
  auto client = bind_or_die(rt, c);
  EndpointAddr to = loopback_addr(**server);
  // With the IPv4 addresses gone, a successful connect can only have used IPv6.
  std::erase_if(to.direct_addresses, [](const SocketAddr& a) { return a.is_v4(); });
  ASSERT_EQ(to.direct_addresses.size(), 1u);
  auto seen = run(rt, [](auto s, auto cl, EndpointAddr to) -> Task<Result<std::optional<SocketAddr>>> {
    auto in = spawn(co_await asio::this_coro::executor, s->accept());
    auto conn = co_await cl->connect(to, "v6", 5s);
    ZOF_CO_CHECK(conn);
    auto accepted = std::move(*co_await in.next());
    ZOF_CO_CHECK(accepted);
    co_return accepted->remote_address();
  }(*server, client, to));
  ASSERT_TRUE(seen.ok()) << seen.error().to_string();
  // The Result says that the exchange worked; the optional inside it says whether the acceptor
  // knew an address at all.
  ASSERT_TRUE(seen->has_value());
  EXPECT_FALSE((*seen)->is_v4());
  // Stricter than the test above: the whole address must match, and the IPv6 socket is expected
  // last in the list.
  EXPECT_EQ(**seen, client->bound_sockets().back());
  close_all(rt, {client, *server});
}

TEST(Handshake, DiallerRefusesAPeerWithAnotherKey) {
  Runtime rt(2);
  // Two protocols, so that the ALPN of the accepted connection tells which of the two dials it
  // came from.
  auto server = bind_or_die(rt, config({"a", "b"}));
  auto client = bind_or_die(rt, config({}));
  auto stranger = bind_or_die(rt, config({}));
  auto accepted = run(rt, [](auto s, auto c, auto x) -> Task<Result<std::string>> {
    auto in = spawn(co_await asio::this_coro::executor, s->accept());
    // Dial the server's address but expect the stranger's key.
    EndpointAddr wrong = loopback_addr(*s);
    // The address is right and only the expected key is wrong, so the refusal must come from the
    // identity check.
    wrong.id = x->id();
    auto bad = co_await c->connect(wrong, "a", 5s);
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_TRUE(contains(bad.error().to_string(), "is not the endpoint id dialled")) << bad.error().to_string();
    }
    // The server never hands out the failed connection: the next one is "b".
    auto good = co_await c->connect(loopback_addr(*s), "b", 5s);
    ZOF_CO_CHECK(good);
    // The accept was pending before the bad dial. Had that dial been handed out, it would come
    // first here and the test would see "a" instead of "b".
    auto first = std::move(*co_await in.next());
    ZOF_CO_CHECK(first);
    co_return first->alpn();
  }(server, client, stranger));
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  EXPECT_EQ(*accepted, "b");
  close_all(rt, {client, server, stranger});
}

TEST(Handshake, RefusesUnregisteredAlpnAndConnectionsWhileNotAccepting) {
  Runtime rt(2);
  auto server = bind_or_die(rt, config({"a"}));
  auto quiet = bind_or_die(rt, config({"a"}));  // never accepts
  auto client = bind_or_die(rt, config({}));
  struct Case {
    std::shared_ptr<Endpoint> target;
    std::string alpn;
    std::string expected;
  };
  // "aa" begins with the registered "a", so it would get through if names were compared by prefix.
  // The quiet endpoint does register "a", which leaves the absence of an accept as the only reason
  // to refuse.
  const std::vector<Case> cases = {
      {server, "b", "does not accept the application protocol \"b\""},
      {server, "aa", "does not accept the application protocol \"aa\""},
      {quiet, "a", "not accepting connections"},
  };
  run(rt, [](auto s) -> Task<bool> {
    // Start accepting on the server only; the accept stays pending.
    auto in = spawn(co_await asio::this_coro::executor, s->accept());
    // Gives the spawned accept time to start before the dials below.
    co_await sleep_for(10ms);
    co_return true;
  }(server));
  for (const auto& c : cases) {
    auto r = run(rt, [](auto cl, EndpointAddr to, std::string alpn) -> Task<Result<Connection>> {
      co_return co_await cl->connect(to, alpn, 5s);
    }(client, loopback_addr(*c.target), c.alpn));
    ASSERT_FALSE(r.ok()) << c.alpn;
    EXPECT_TRUE(contains(r.error().to_string(), c.expected)) << r.error().to_string();
  }
  close_all(rt, {client, server, quiet});
}

TEST(Handshake, ConnectToASilentAddressEndsAtTheLimitOrOnCancellation) {
  Runtime rt(2);
  SilentSocket silent;
  auto client = bind_or_die(rt, config({}));
  auto other = bind_or_die(rt, config({}));
  // The id belongs to a real endpoint, but the only address is the silent socket's and there is no
  // relay, so nothing can answer.
  EndpointAddr to{other->id(), std::nullopt, {SocketAddr::v4({127, 0, 0, 1}, silent.port)}};
  auto limited = run(rt, [](auto c, EndpointAddr a) -> Task<Result<Connection>> {
    co_return co_await c->connect(a, "x", 300ms);
  }(client, to));
  ASSERT_FALSE(limited.ok());
  // The text must quote the limit passed in, which tells this failure from other connect errors.
  EXPECT_TRUE(contains(limited.error().to_string(), "no answer within 300 ms")) << limited.error().to_string();

  auto cancelled = run(rt, [](auto c, EndpointAddr a) -> Task<std::string> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // The operator cancels the loser and waits for it to finish, so a connect that ignored
    // cancellation would hold the test up to its own 30 s limit. Index 1 is the second operand,
    // the timer.
    auto r = co_await (c->connect(a, "x", 30s) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1 ? std::string("timer won") : std::string("connect finished first");
  }(client, to));
  EXPECT_EQ(cancelled, "timer won");
  // The abandoned attempt left nothing behind.
  auto info = run(rt, client->info());
  EXPECT_EQ(info.connections, 0u);
  close_all(rt, {client, other});
}

TEST(Handshake, NoAddressIsAnErrorNotAWait) {
  Runtime rt(2);
  auto client = bind_or_die(rt, config({}));
  auto r = run(rt, [](auto c) -> Task<Result<Connection>> {
    // Neither a relay nor a direct address. The expected text differs from that of a timeout, so
    // waiting out the 5 s would fail the test.
    co_return co_await c->connect(EndpointAddr{c->id(), std::nullopt, {}}, "x", 5s);
  }(client));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(contains(r.error().to_string(), "no address to reach")) << r.error().to_string();
  close_all(rt, {client});
}

TEST(Bind, FixedPortTakenIsABindErrorWithTheOsText) {
  Runtime rt(2);
  auto first = bind_or_die(rt, config({}));
  // The first endpoint stays open to the end of the test, which keeps this port occupied.
  const SocketAddr taken = first->bound_sockets().front();
  EndpointConfig c = config({});
  c.bind_v4 = taken;
  auto second = Endpoint::bind(rt.executor(), c);
  ASSERT_FALSE(second.ok());
  // This is the system's own wording for EADDRINUSE; the next check wants the address that was
  // asked for as well.
  EXPECT_TRUE(contains(second.error().to_string(), "Address already in use")) << second.error().to_string();
  EXPECT_TRUE(contains(second.error().to_string(), taken.to_string())) << second.error().to_string();
  // The caller's fallback: random ports.
  c.bind_v4 = SocketAddr::v4({127, 0, 0, 1}, 0);
  auto third = Endpoint::bind(rt.executor(), c);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  // The ports must differ, because the first endpoint still holds its own on the same address.
  EXPECT_NE((*third)->bound_sockets().front().port, taken.port);
  close_all(rt, {first, *third});
}

TEST(Bind, SameFixedPortOnBothFamiliesAndWildcardAddresses) {
  Runtime rt(2);
  // Find a free port, then bind both wildcard sockets to it.
  std::uint16_t port = 0;
  {
    auto probe = bind_or_die(rt, config({}));
    port = probe->bound_sockets().front().port;
    // The probe has to let go of the port before the endpoint below can bind it.
    close_all(rt, {probe});
  }
  EndpointConfig c;
  c.bind_v4 = SocketAddr::v4({0, 0, 0, 0}, port);
  // The empty braces give the all-zero address, the IPv6 wildcard.
  c.bind_v6 = SocketAddr::v6({}, port);
  auto ep = Endpoint::bind(rt.executor(), c);
  // Only a missing address family skips the test; any other bind error fails at the assertion
  // below.
  if (!ep.ok() && contains(ep.error().to_string(), "Address family not supported")) {
    GTEST_SKIP() << "no IPv6 here";
  }
  // On Linux both wildcards can hold one port only if the IPv6 socket is limited to IPv6; a
  // dual-stack socket would clash with the IPv4 one.
  ASSERT_TRUE(ep.ok()) << ep.error().to_string();
  auto bound = (*ep)->bound_sockets();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].port, port);
  EXPECT_EQ(bound[1].port, port);
  // Every interface address on the port, but none that would lead another
  // computer back to itself (loopback) or that needs its interface (link-local).
  const auto addrs = (*ep)->addr().direct_addresses;
  // Needs a machine with at least one interface address that is neither loopback nor link-local.
  EXPECT_FALSE(addrs.empty());
  for (const auto& a : addrs) {
    EXPECT_EQ(a.port, port) << a.to_string();
    EXPECT_FALSE(a.is_loopback() || a.is_link_local()) << a.to_string();
  }
  auto online = run(rt, (*ep)->wait_online(1s));
  EXPECT_TRUE(online.ok()) << online.error().to_string();
  close_all(rt, {*ep});
}

TEST(Endpoint, CloseEndsPendingAndLaterCalls) {
  Runtime rt(2);
  auto ep = bind_or_die(rt, config({"a"}));
  auto other = bind_or_die(rt, config({"a"}));
  auto out = run(rt, [](auto e, auto o) -> Task<std::vector<std::string>> {
    auto pending = spawn(co_await asio::this_coro::executor, e->accept());
    co_await e->close(1s);
    std::vector<std::string> errors;
    // The waiting accept must complete with an error; if close() left it pending, this line would
    // not return.
    auto a = std::move(*co_await pending.next());
    errors.push_back(a.ok() ? "accepted?" : a.error().to_string());
    // The target is still open, so the error can only come from the closed dialler.
    auto c = co_await e->connect(loopback_addr(*o), "a", 1s);
    // The placeholder texts do not contain "closed", so an unexpected success fails the checks
    // below and shows up in their output.
    errors.push_back(c.ok() ? "connected?" : c.error().to_string());
    co_return errors;
  }(ep, other));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(contains(out[0], "closed")) << out[0];
  EXPECT_TRUE(contains(out[1], "closed")) << out[1];
  EXPECT_TRUE(ep->is_closed());
  // Only the other endpoint is left to close; ep was closed inside the coroutine.
  close_all(rt, {other});
}

}  // namespace
}  // namespace zof::net
