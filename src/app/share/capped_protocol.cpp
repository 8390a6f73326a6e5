#include "app/share/capped_protocol.hpp"

#include "app/peer/path_watch.hpp"
#include "base/task_group.hpp"

namespace zof::share {

// Undoes the admission when the serving coroutine ends in any way (returned,
// threw, or was destroyed while cancelled at the router's shutdown).
struct CappedProtocol::Admission {
  explicit Admission(CappedProtocol& o) : owner(o) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    const std::uint32_t now = owner.receivers_.fetch_sub(1) - 1;
    (void)owner.events_->post(app::event::Sending{now});
    owner.permit_.release();
  }
  CappedProtocol& owner;
};

CappedProtocol::CappedProtocol(net::Router::Handler inner, std::shared_ptr<ShareEvents> events,
                               std::shared_ptr<ServedPeers> served)
    : inner_(std::move(inner)), events_(std::move(events)), served_(std::move(served)) {}

Task<void> CappedProtocol::serve(net::Connection conn) {
  if (!permit_.try_acquire()) {
    conn.close(kBusyCloseCode, kBusyCloseReason);
    co_return;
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
