// Helpers shared by the net tests: endpoints on loopback, and bounded ways to
// wait for what runs on a runtime (run() itself is every test's, testing/run.hpp).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/async.hpp"
#include "testing/run.hpp"
#include "net/endpoint.hpp"

namespace zof::net::test {

using namespace std::chrono_literals;

using testkit::run;

// Starts task concurrently; `co_await rx.next()` gives its result.
template <class T>
QueueReceiver<T> spawn(asio::any_io_executor ex, Task<T> task) {
  auto [tx, rx] = make_queue<T>();
  asio::co_spawn(
      ex,
      [](Task<T> t, QueueSender<T> out) -> Task<void> { out.push(co_await std::move(t)); }(std::move(task),
                                                                                            std::move(tx)),
      asio::detached);
  return std::move(rx);
}

// The next item of a queue, waiting at most `limit`.
template <class T>
std::optional<T> run_next(Runtime& rt, QueueReceiver<T>& rx,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  using namespace asio::experimental::awaitable_operators;
  auto fut = asio::co_spawn(
      rt.executor(),
      [&rx, limit]() -> Task<std::optional<T>> {
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        (void)co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
        co_return rx.try_pop();
      },
      asio::use_future);
  return fut.get();
}

// Runs f on the strand (from a thread outside the runtime) and returns its result.
template <class Strand, class F>
auto on_strand(const Strand& strand, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  asio::post(strand, [&task] { task(); });
  return fut.get();
}

// One echo round trip ("ping") on a new stream of c.
inline Task<Status> echo_once(Connection c) {
  auto st = co_await c.open_bi();
  ZOF_CO_CHECK(st);
  ZOF_CO_CHECK(co_await st->send.write(as_bytes("ping")));
  ZOF_CO_CHECK(co_await st->send.finish());
  ZOF_CO_TRY(auto back, co_await st->recv.read_to_end(16));
  if (back != Bytes{'p', 'i', 'n', 'g'}) co_return Error("wrong echo");
  co_return ok();
}

// Accepts every connection of ep and echoes each of its streams back.
inline Task<void> echo_connections(std::shared_ptr<Endpoint> ep) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn.ok()) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Connection c) -> Task<void> {
          for (;;) {
            auto st = co_await c.accept_bi();
            if (!st.ok()) co_return;
            auto data = co_await st->recv.read_to_end(1024);
            if (!data.ok()) continue;
            (void)co_await st->send.write(*data);
            (void)co_await st->send.finish();
          }
        }(std::move(conn).value()),
        asio::detached);
  }
}

inline bool is_loopback(const SocketAddr& a) { return a.is_loopback(); }

// The endpoint's address with loopback addresses only (the loopback address
// of each bound socket's family), so tests never send anywhere else. The
// endpoint itself never publishes loopback addresses.
inline EndpointAddr loopback_addr(const Endpoint& ep) {
  EndpointAddr a = ep.addr();
  a.direct_addresses.clear();
  for (SocketAddr s : ep.bound_sockets()) {
    if (s.is_unspecified()) {
      s = s.is_v4() ? SocketAddr::v4({127, 0, 0, 1}, s.port)
                    : SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, s.port);
    }
    if (s.is_loopback()) a.direct_addresses.push_back(s);
  }
  return a;
}

inline EndpointConfig config(std::vector<std::string> alpns) {
  EndpointConfig c;
  c.alpns = std::move(alpns);
  c.bind_v4 = SocketAddr::v4({127, 0, 0, 1}, 0);
  c.bind_v6 = std::nullopt;
  return c;
}

inline std::shared_ptr<Endpoint> bind_or_die(Runtime& rt, EndpointConfig c) {
  auto ep = Endpoint::bind(rt.executor(), std::move(c));
  if (!ep.ok()) {
    ADD_FAILURE() << ep.error().to_string();
    std::abort();
  }
  return std::move(ep).value();
}

inline void close_all(Runtime& rt, std::initializer_list<std::shared_ptr<Endpoint>> eps) {
  for (const auto& ep : eps) {
    run(rt, [](std::shared_ptr<Endpoint> e) -> Task<bool> {
      co_await e->close(std::chrono::seconds(2));
      co_return true;
    }(ep));
  }
}

}  // namespace zof::net::test
