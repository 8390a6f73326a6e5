// Tests' own helpers: running a coroutine to its end on a runtime, from the
// test's thread, with a guard against hangs.
#pragma once

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>

#include "base/async.hpp"

namespace zof::testkit {

namespace detail {
// co_spawn needs default-constructible results; Result<T> is not.
template <class T>
Task<std::optional<T>> wrap(Task<T> t) {
  co_return co_await std::move(t);
}
inline Task<std::optional<bool>> wrap(Task<void> t) {
  co_await std::move(t);
  co_return true;
}
}  // namespace detail

// Runs task on rt and waits for it; a hang aborts the test binary rather
// than the whole test run.
template <class T>
T run(Runtime& rt, Task<T> task, std::chrono::seconds guard = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(rt.executor(), detail::wrap(std::move(task)), asio::use_future);
  if (fut.wait_for(guard) != std::future_status::ready) {
    std::fprintf(stderr, "test coroutine still running after %llds: aborting\n",
                 static_cast<long long>(guard.count()));
    std::abort();
  }
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return std::move(*fut.get());
  }
}

}  // namespace zof::testkit
