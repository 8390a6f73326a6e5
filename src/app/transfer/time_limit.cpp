/*
 * Sleeps on a monotonic timer bound to the awaiting coroutine's executor, so wall-clock changes
 * cannot shift the expiry.
 */
#include "app/transfer/time_limit.hpp"

namespace zof::app {

Task<void> SteadyLifetimeTimer::wait(std::chrono::steady_clock::duration lifetime) {
  asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zof::app
