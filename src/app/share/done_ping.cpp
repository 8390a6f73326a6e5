#include "app/share/done_ping.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <mutex>

#include "base/diag.hpp"

namespace zof::share {
namespace {

using namespace asio::experimental::awaitable_operators;

// The receiver's exchange and the waiter that may abandon it share this: an
// abandoned exchange has its connection closed, so that its remaining steps
// fail at once instead of waiting for the peer.
struct PingExchange {
  std::mutex mu;
  net::Connection conn;
  bool abandoned = false;

  // False when the waiter gave up before the connection existed.
  bool adopt(const net::Connection& c) {
    std::lock_guard lock(mu);
    if (abandoned) return false;
    conn = c;
    return true;
  }
  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (conn) conn.close(0, "completion ping timed out");
  }
};

Task<Status> run_exchange(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                          net::Duration limit, std::shared_ptr<PingExchange> exchange) {
  auto connecting = endpoint->connect(std::move(sender), std::string(kDoneAlpn), limit);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return Error("done-ping connect failed", std::move(conn).error());
  if (!exchange->adopt(*conn)) {
    conn->close(0, "completion ping timed out");
    co_return Error("done-ping connect failed", Error("abandoned"));
  }
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto writing = stream->send.write(root);
  if (auto w = co_await std::move(writing); !w.ok()) co_return Error("ping write failed", std::move(w).error());
  auto finishing = stream->send.finish();
  if (auto f = co_await std::move(finishing); !f.ok()) co_return Error("ping finish failed", std::move(f).error());
  // Only that an answer came matters, not what it says.
  std::uint8_t ack = 0;
  auto reading = stream->recv.read_exact(std::span<std::uint8_t>(&ack, 1));
  if (auto r = co_await std::move(reading); !r.ok()) co_return Error("no ping ack", std::move(r).error());
  co_return ok();
}

Task<Status> answer_ping(net::Connection& conn, const PingTarget& target) {
  auto accepting = conn.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto reading = stream->recv.read_to_end(kPingReadLimit);
  auto ping = co_await std::move(reading);
  if (!ping.ok()) co_return Error("unreadable ping", std::move(ping).error());

  const bool names_share = ping->size() == kPingSize && std::equal(ping->begin(), ping->end(), target.root.begin());
  const bool counts = names_share && target.served && target.served->contains(conn.remote_id()) && target.events;

  // The acknowledgement goes out before the delivery is posted: a delivery
  // that reaches the download limit tears the share down at once, which
  // would otherwise cut the acknowledgement off. A failed acknowledgement
  // still counts the delivery.
  static constexpr std::uint8_t kAck[1] = {kPingAck};
  Status acked = ok();
  auto writing = stream->send.write(ByteSpan(kAck));
  if (auto w = co_await std::move(writing); !w.ok()) {
    acked = Error("ack write failed", std::move(w).error());
  } else {
    auto finishing = stream->send.finish();
    if (auto f = co_await std::move(finishing); !f.ok()) acked = Error("ack finish failed", std::move(f).error());
  }
  if (counts) (void)target.events->post(app::event::Delivered{});
  if (!acked.ok()) co_return acked;
  co_return ok();
}

}  // namespace

Task<Status> send_completion_ping(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                                  net::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<PingExchange>();
  // The queue closes without an item only if the exchange itself threw.
  auto [done_tx, done_rx] = make_queue<Status>();
  asio::co_spawn(ex, run_exchange(std::move(endpoint), std::move(sender), root, limit, exchange),
                 [tx = std::move(done_tx)](std::exception_ptr e, Status result) {
                   if (e) result = Error("completion ping failed");
                   tx.push(std::move(result));
                 });
  asio::steady_timer timer(ex, limit);
  auto race = done_rx.wait_ready() || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(race);
  if (first.index() == 1) {
    exchange->abandon();
    diag("completion ping timed out");
    co_return Error("completion ping timed out");
  }
  if (auto result = done_rx.try_pop()) co_return std::move(*result);
  co_return Error("completion ping failed");
}

Task<void> handle_completion_ping(net::Connection conn, std::shared_ptr<const PingTarget> target) {
  auto answering = answer_ping(conn, *target);
  Status answered = co_await std::move(answering);
  if (!answered.ok()) diag("bad completion ping: " + answered.error().to_string());
}

net::Router::Handler completion_ping_handler(std::shared_ptr<const PingTarget> target) {
  return [target = std::move(target)](net::Connection conn) { return handle_completion_ping(std::move(conn), target); };
}

}  // namespace zof::share
