// Racing a task against a deadline: whichever ends first wins and the other
// is cancelled and awaited, so nothing is left running behind the caller.
// The task must honour cancellation (every Asio operation and our queues do);
// work that cannot be cancelled (a blocking call) runs on the blocking pool
// and reports through a queue, whose wait can be.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "base/async.hpp"

namespace zof {

// The task's result, or nullopt when `limit` passed first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = std::move(task) || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// For a task without a result: true when it finished within `limit`.
inline Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = std::move(task) || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

}  // namespace zof
