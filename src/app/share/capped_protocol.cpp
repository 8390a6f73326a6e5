#include "app/share/capped_protocol.hpp"

#include "app/peer/path_watch.hpp"
#include "base/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace zof::share {

// Undoes the admission when the serving coroutine ends in any way (returned,
// threw, or was destroyed while cancelled at the router's shutdown).
struct CappedProtocol::Admission {
  explicit Admission(CappedProtocol& o) : owner(o) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    {
      std::lock_guard lock(owner.mu_);
      owner.served_now_.reset();
    }
    const std::uint32_t now = owner.receivers_.fetch_sub(1) - 1;
    (void)owner.events_->post(app::event::Sending{now});
    owner.permit_.release();
  }
  CappedProtocol& owner;
};

CappedProtocol::CappedProtocol(net::Router::Handler inner, std::shared_ptr<ShareEvents> events,
                               std::shared_ptr<ServedPeers> served)
    : inner_(std::move(inner)), events_(std::move(events)), served_(std::move(served)) {}

Task<bool> CappedProtocol::admit(const net::Connection& conn) {
  if (permit_.try_acquire()) co_return true;
  {
    std::lock_guard lock(mu_);
    if (!served_now_ || served_now_->remote_id() != conn.remote_id()) co_return false;
    served_now_->close(kSupersededCloseCode, kSupersededCloseReason);
  }
  // The old connection's serving ends soon after its close; the permit has
  // no waiters of its own, so look for it a few times.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 200; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (permit_.try_acquire()) co_return true;
  }
  co_return false;
}

Task<void> CappedProtocol::serve(net::Connection conn) {
  auto admitting = admit(conn);
  if (!co_await std::move(admitting)) {
    conn.close(kBusyCloseCode, kBusyCloseReason);
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    served_now_ = conn;
  }
  const std::uint32_t now = receivers_.fetch_add(1) + 1;
  Admission admission(*this);
  (void)events_->post(app::event::Sending{now});
  served_->add(conn.remote_id());
  // The connection's path is reported while it is served; a cancelled
  // serve cancels the watcher with its group.
  auto ex = co_await asio::this_coro::executor;
  TaskGroup watching(ex);
  if (auto sender = events_->sender()) watching.spawn(peer::report_path_changes(conn.watch_path(), std::move(*sender)));
  auto serving = inner_(std::move(conn));
  co_await std::move(serving);
  watching.cancel();
  auto joining = watching.join();
  (void)co_await std::move(joining);
}

namespace {

// A coroutine of its own (not a capturing coroutine lambda, whose captures
// would live in the lambda object rather than in the coroutine frame), so
// that `self` stays alive for as long as it serves.
Task<void> serve_holding(std::shared_ptr<CappedProtocol> self, net::Connection conn) {
  auto serving = self->serve(std::move(conn));
  co_await std::move(serving);
}

}  // namespace

net::Router::Handler CappedProtocol::handler() {
  return [self = shared_from_this()](net::Connection conn) { return serve_holding(self, std::move(conn)); };
}

}  // namespace zof::share
