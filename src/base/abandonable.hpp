// A blocking call that its caller may stop waiting for: name resolution, say,
// which can take a resolver's whole time-out and cannot be cancelled.
//
// The call runs on a thread of its own that never touches a runtime: it puts
// its result into shared state and writes one byte into a pipe of that state.
// The caller waits for the pipe to become readable (an ordinary cancellable
// Asio wait) within its limit. When the caller gives up, is cancelled, or its
// whole runtime ends, the thread runs on unobserved and its result is
// dropped; neither a runtime's end nor the process's exit waits for it (the
// thread is detached). Use it only for calls that hold nothing but their own
// copies of their inputs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/async.hpp"
#include "base/with_timeout.hpp"

namespace zof {

namespace detail {

template <class T>
struct AbandonableSlot {
  std::mutex mu;
  std::optional<T> value;
  int fds[2] = {-1, -1};
  ~AbandonableSlot() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace detail

// fn's result, or nullopt when `limit` passed first (or no thread could be
// started). fn must not throw.
template <class F>
Task<std::optional<std::invoke_result_t<F>>> run_abandonable(F fn, std::chrono::steady_clock::duration limit) {
  using T = std::invoke_result_t<F>;
  auto slot = std::make_shared<detail::AbandonableSlot<T>>();
  if (::pipe2(slot->fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return std::nullopt;
  const int wake_fd = ::dup(slot->fds[0]);
  if (wake_fd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, wake_fd);
  try {
    std::thread([slot, job = std::move(fn)]() mutable {
      T v = job();
      {
        std::lock_guard lock(slot->mu);
        slot->value.emplace(std::move(v));
      }
      const char one = 1;
      (void)!::write(slot->fds[1], &one, 1);
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  auto readable = wake.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  auto waited = with_timeout(std::move(readable), limit);
  if (!co_await std::move(waited)) co_return std::nullopt;
  std::lock_guard lock(slot->mu);
  co_return std::move(slot->value);
}

}  // namespace zof
