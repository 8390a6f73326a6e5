// Awaiting a task that runs on a strand of its own: what
// `co_await asio::co_spawn(strand, task, asio::use_awaitable)` is meant to do,
// without its fault in Boost 1.81. There, a cancellation of the caller is
// forwarded by queueing an emit on the task's executor through a signal that
// lives in the caller's cancellation slot; when the task ends first, the
// caller resumes, its slot is cleared and the signal freed, and the queued
// emit then writes to freed memory. Here the signal is shared by the caller's
// slot, every queued emit and the task's completion, as a task group's child
// keeps its own.
//
// The caller is held by the task's completion alone, as co_spawn holds it: a
// runtime that ends while the task still waits destroys both, with nothing
// left that refers to either.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "base/async.hpp"

namespace zof {

// Runs `task` on a new strand of the caller's executor and answers its
// result, or rethrows what it threw. A caller that is cancelled passes the
// cancellation on to the task and goes on waiting for it to end (the task's
// next wait then throws operation_aborted, which reaches the caller).
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto initiation = [strand](auto handler, Task<T> t) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, signal](asio::cancellation_type type) {
        asio::dispatch(strand, [signal, type] { signal->emit(type); });
      });
    }
    // The caller resumes on its own executor.
    auto resume_caller = [h = std::move(handler), signal](std::exception_ptr e, T value) mutable {
      auto home = asio::get_associated_executor(h);
      asio::dispatch(home, [h = std::move(h), e, value = std::move(value)]() mutable {
        std::move(h)(e, std::move(value));
      });
    };
    asio::co_spawn(strand, std::move(t),
                   asio::bind_cancellation_slot(signal->slot(), std::move(resume_caller)));
  };
  // Named, not a temporary inside the co_await (g++ 12 destroys such a
  // temporary twice).
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      initiation, asio::use_awaitable, std::move(task));
  co_return co_await std::move(waiting);
}

}  // namespace zof
