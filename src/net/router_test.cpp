// The router: dispatch by ALPN, concurrency of handlers, shutdown.
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace test;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Answers each stream with the protocol name.
Router::Handler name_handler() {
  // Serves one stream after another until accept_bi fails, which is how the end of the connection
  // ends the handler. Stream errors are ignored, so one broken stream does not stop the next from
  // being served.
  return [](Connection c) -> Task<void> {
    for (;;) {
      auto st = co_await c.accept_bi();
      if (!st.ok()) co_return;
      (void)co_await st->recv.read_to_end(1024);
      (void)co_await st->send.write(as_bytes(c.alpn()));
      (void)co_await st->send.finish();
    }
  };
}

Task<Result<std::string>> ask(Connection c) {
  auto st = co_await c.open_bi();
  ZOF_CO_CHECK(st);
  ZOF_CO_CHECK(co_await st->send.write(as_bytes("?")));
  // The handler reads to the end of the stream before it answers, so without this finish both
  // sides would wait for each other.
  ZOF_CO_CHECK(co_await st->send.finish());
  ZOF_CO_TRY(auto answer, co_await st->recv.read_to_end(64));
  co_return std::string(as_chars(answer));
}

TEST(Router, DispatchesByAlpnWithOneCoroutinePerConnection) {
  Runtime rt(2);
  // The endpoint allows "c" but the router gets no handler for it, which separates the two kinds
  // of refusal tested below.
  auto server = bind_or_die(rt, config({"a", "b", "c"}));
  auto client = bind_or_die(rt, config({}));
  auto router = Router::start(server, {{"a", name_handler()}, {"b", name_handler()}});
  auto out = run(rt, [](auto s, auto c) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> answers;
    auto a1 = co_await c->connect(loopback_addr(*s), "a", 5s);
    ZOF_CO_CHECK(a1);
    // a1's handler is waiting for a stream; a second "a" connection is
    // served meanwhile by a handler of its own.
    auto a2 = co_await c->connect(loopback_addr(*s), "a", 5s);
    ZOF_CO_CHECK(a2);
    ZOF_CO_TRY(auto r2, co_await ask(*a2));
    answers.push_back(r2);
    ZOF_CO_TRY(auto r1, co_await ask(*a1));
    answers.push_back(r1);
    auto b = co_await c->connect(loopback_addr(*s), "b", 5s);
    ZOF_CO_CHECK(b);
    ZOF_CO_TRY(auto rb, co_await ask(*b));
    answers.push_back(rb);
    // Configured on the endpoint, but no handler: closed with kNoHandlerCode.
    auto nc = co_await c->connect(loopback_addr(*s), "c", 5s);
    // The connect itself succeeds, because the handshake knows "c"; the router closes the
    // connection only afterwards.
    ZOF_CO_CHECK(nc);
    const CloseReason why = co_await nc->closed();
    answers.push_back(why.to_string());
    EXPECT_EQ(why.code, kNoHandlerCode);
    // Not configured at all: refused in the handshake.
    auto z = co_await c->connect(loopback_addr(*s), "zzz", 5s);
    // Here the connect fails, so the text comes from its error and not from a close reason.
    answers.push_back(z.ok() ? "connected?" : z.error().to_string());
    co_return answers;
  }(server, client));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[0], "a");
  EXPECT_EQ((*out)[1], "a");
  EXPECT_EQ((*out)[2], "b");
  // Code 16 is kNoHandlerCode, 0x10, in decimal.
  EXPECT_EQ((*out)[3], "closed by the peer with code 16: no handler for this protocol");
  EXPECT_TRUE(contains((*out)[4], "does not accept the application protocol \"zzz\"")) << (*out)[4];
  EXPECT_TRUE(run(rt, router->shutdown(5s)).ok());
  close_all(rt, {client});
}

TEST(Router, ShutdownClosesConnectionsAndWaitsForHandlers) {
  Runtime rt(2);
  auto server = bind_or_die(rt, config({"a"}));
  auto client = bind_or_die(rt, config({}));
  // Shared pointers captured by value keep the counters valid for as long as a handler coroutine
  // may use them.
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto router = Router::start(server, {{"a", [ended, started](Connection c) -> Task<void> {
                                          *started = true;
                                          // Waits for a stream that never comes; the endpoint's
                                          // close ends the wait.
                                          auto st = co_await c.accept_bi();
                                          // Counts only a wait that ended with an error, so the
                                          // check for 1 below shows that the handler ran on to its
                                          // end after the close.
                                          if (!st.ok()) ++*ended;
                                        }}});
  auto conn = run(rt, client->connect(loopback_addr(*server), "a", 5s));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // A finished connect on the client does not mean that the server's handler has started. Polls
  // for up to about 5 s (1000 times 5 ms), so that shutdown really has a handler to wait for.
  for (int i = 0; i < 1000 && !*started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*started);
  auto st = run(rt, router->shutdown(5s));
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  // A successful shutdown returns only after the count has reached zero, so no polling is needed
  // here, unlike in the cancellation test.
  EXPECT_EQ(router->active_handlers(), 0u);
  EXPECT_EQ(ended->load(), 1);
  EXPECT_TRUE(server->is_closed());
  auto why = run(rt, conn->closed());
  EXPECT_EQ(why.to_string(), "closed by the peer: endpoint closed");
  // The short timeout keeps the test quick should the closed endpoint not answer at all.
  auto again = run(rt, client->connect(loopback_addr(*server), "a", 300ms));
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(run(rt, router->shutdown(1s)).ok());  // idempotent
  close_all(rt, {client});
}

TEST(Router, ShutdownCancelsHandlersThatOutliveTheLimit) {
  Runtime rt(2);
  auto server = bind_or_die(rt, config({"a"}));
  auto client = bind_or_die(rt, config({}));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto router = Router::start(server, {{"a", [started](Connection) -> Task<void> {
                                          *started = true;
                                          // A sleep does not notice the close, so only the
                                          // cancellation can end this handler before its 30 s are
                                          // over.
                                          co_await sleep_for(30s);  // ignores the closed connection
                                        }}});
  auto conn = run(rt, client->connect(loopback_addr(*server), "a", 5s));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  for (int i = 0; i < 1000 && !*started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*started);
  // 200 ms is far below the handler's sleep, so the limit is sure to run out while one handler is
  // still active.
  auto st = run(rt, router->shutdown(200ms));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(contains(st.error().to_string(), "1 protocol handler(s) still running after 200 ms were cancelled"))
      << st.error().to_string();
  // The cancelled handler ends soon after.
  for (int i = 0; i < 1000 && router->active_handlers() != 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop above is needed because shutdown posts the cancellation and returns before the
  // handler has ended. Reaching zero well within 30 s shows that the sleep was interrupted.
  EXPECT_EQ(router->active_handlers(), 0u);
  close_all(rt, {client});
}

}  // namespace
}  // namespace zof::net
