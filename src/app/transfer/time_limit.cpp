#include "app/transfer/time_limit.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zof::app {

using namespace asio::experimental::awaitable_operators;

Task<bool> finish_within(Task<void> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  // The queue closes when the runner drops its sender, i.e. when the task ends.
  auto [done_tx, done_rx] = make_queue<bool>();
  asio::co_spawn(
      ex,
      [](Task<void> t, QueueSender<bool> done) -> Task<void> {
        try {
          co_await std::move(t);
        } catch (...) {
        }
        done.reset();
      }(std::move(task), std::move(done_tx)),
      asio::detached);
  asio::steady_timer timer(ex, limit);
  auto race = done_rx.wait_ready() || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

Task<void> SteadyLifetimeTimer::wait(std::chrono::steady_clock::duration lifetime) {
  asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zof::app
