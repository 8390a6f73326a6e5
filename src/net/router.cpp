/*
 * Runs the registered handler for each accepted connection in a coroutine of its own, and counts
 * those coroutines so that shutdown can wait for them or cancel them. A shared State links the
 * parts: accept_loop passes connections to spawn_handler, whose completion callback updates the
 * counts and pushes into a queue that shutdown sleeps on. The mutex in State guards the list of
 * running handlers, their count and the shutdown flag, which several threads touch. Shutdown sets
 * the flag before it closes the endpoint, so a connection accepted late is closed and not started.
 */
#include "net/router.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <map>
#include <mutex>

#include "base/diag.hpp"
#include "base/with_timeout.hpp"

namespace zof::net {

namespace {

// One running handler: its own strand, so that cancelling it (which must
// happen on the handler's executor) is race-free.
struct Running {
  explicit Running(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Set under State::mu when the coroutine has ended. From then on the entry may be pruned, and
  // shutdown no longer cancels it.
  bool done = false;
};

}  // namespace

// The accept loop and each completion callback hold a reference too, so the state outlives a
// Router that is dropped while handlers still run.
struct Router::State {
  std::shared_ptr<Endpoint> endpoint;
  // Filled before the accept loop is spawned and only read afterwards, hence no lock around the
  // lookup.
  std::map<std::string, Handler> handlers;
  asio::any_io_executor ex;

  std::mutex mu;
  // Ended handlers stay here until the next spawn prunes them, so the size is no measure of what
  // runs; active is.
  std::vector<std::shared_ptr<Running>> running;
  std::size_t active = 0;
  bool shutting_down = false;
  // Wakes shutdown when a handler ends. The pushed value has no meaning.
  QueueSender<int> finished_tx;
  QueueReceiver<int> finished_rx;
};

namespace {

void spawn_handler(const std::shared_ptr<Router::State>& st, const Router::Handler& handler, Connection conn) {
  auto r = std::make_shared<Running>(st->ex);
  {
    std::lock_guard lock(st->mu);
    // The flag is checked and the handler counted under one lock. Shutdown therefore either sees
    // this handler in active or makes this check fail; no handler slips in between uncounted.
    if (st->shutting_down) {
      conn.close(0, "shutting down");
      return;
    }
    std::erase_if(st->running, [](const auto& x) { return x->done; });
    st->running.push_back(r);
    ++st->active;
  }
  // The callback captures r, which keeps the cancellation signal alive as long as the coroutine
  // can still be reached through its slot.
  asio::co_spawn(r->strand, handler(std::move(conn)),
                 asio::bind_cancellation_slot(r->signal.slot(), [st, r](std::exception_ptr e) {
                   std::lock_guard lock(st->mu);
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       if (st->shutting_down) {
                         diag("protocol handler cancelled at shutdown");
                       } else {
                         diagf("protocol handler failed: ", ex.what());
                       }
                     } catch (...) {
                       diag("protocol handler failed");
                     }
                   }
                   r->done = true;
                   --st->active;
                   // Pushed after active has dropped, so a woken shutdown finds the new count.
                   st->finished_tx.push(0);
                 }));
}

Task<void> accept_loop(std::shared_ptr<Router::State> st) {
  for (;;) {
    auto conn = co_await st->endpoint->accept();
    if (!conn.ok()) co_return;  // closed or no longer accepting
    auto it = st->handlers.find(conn->alpn());
    if (it == st->handlers.end()) {
      conn->close(kNoHandlerCode, "no handler for this protocol");
      continue;
    }
    spawn_handler(st, it->second, std::move(conn).value());
  }
}

}  // namespace

Router::Router(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<State> state)
    : endpoint_(std::move(endpoint)), state_(std::move(state)) {}

Router::~Router() {
  bool stopping = false;
  {
    std::lock_guard lock(state_->mu);
    stopping = state_->shutting_down;
  }
  // Without a shutdown, dropping the router only ends accepting; handlers already running carry
  // on.
  if (!stopping) endpoint_->stop_accepting();
}

std::shared_ptr<Router> Router::start(std::shared_ptr<Endpoint> endpoint,
                                      std::vector<std::pair<std::string, Handler>> handlers) {
  auto st = std::make_shared<State>();
  st->endpoint = endpoint;
  st->ex = endpoint->executor();
  // When an ALPN is listed twice, the later handler replaces the earlier one.
  for (auto& [alpn, h] : handlers) st->handlers[alpn] = std::move(h);
  auto [tx, rx] = make_queue<int>();
  st->finished_tx = std::move(tx);
  st->finished_rx = std::move(rx);
  // Accepting starts now, not when the accept loop first runs: a peer that
  // dials as soon as start() returned would otherwise race that first
  // accept() and could be refused.
  endpoint->start_accepting();
  asio::co_spawn(st->ex, accept_loop(st), asio::detached);
  return std::shared_ptr<Router>(new Router(std::move(endpoint), std::move(st)));
}

std::size_t Router::active_handlers() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

Task<Status> Router::shutdown(Duration limit) {
  auto st = state_;
  // Fixed before the endpoint closes, so both waits share the limit: of 5 s, a close that takes 2
  // s leaves 3 s for the handlers.
  const TimePoint deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(st->mu);
    // A repeated call succeeds at once and does not wait for the first.
    if (st->shutting_down) co_return ok();
    st->shutting_down = true;
  }
  endpoint_->stop_accepting();
  co_await endpoint_->close(limit);

  for (;;) {
    // Old wake-ups are drained before the count is read. A handler that ends after the draining
    // leaves a new item, so the wait below returns at once and no ending is missed.
    while (st->finished_rx.try_pop()) {
    }
    {
      std::lock_guard lock(st->mu);
      if (st->active == 0) co_return ok();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto waiting = with_timeout(st->finished_rx.wait_ready(), deadline - now);
    if (!co_await std::move(waiting)) break;
  }
  std::vector<std::shared_ptr<Running>> left;
  {
    std::lock_guard lock(st->mu);
    for (const auto& x : st->running) {
      if (!x->done) left.push_back(x);
    }
  }
  for (const auto& x : left) {
    // This only requests the cancellation. Shutdown returns without waiting for it, so
    // active_handlers() can stay above zero for a moment; the captured x keeps the signal alive
    // until the post has run.
    asio::post(x->strand, [x] { x->signal.emit(asio::cancellation_type::terminal); });
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  co_return Error(std::to_string(left.size()) + " protocol handler(s) still running after " + std::to_string(ms) +
                  " ms were cancelled");
}

}  // namespace zof::net
