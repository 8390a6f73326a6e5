// Structured concurrency for coroutines: a task group owns the tasks spawned
// into it, so that no coroutine is left running unowned and no failure is
// dropped.
//
// - spawn() starts a child on a strand of its own (so that cancelling it from
//   anywhere is safe) and counts it until it has ended.
// - join() waits until no child runs and answers the first failure: an Error
//   a child returned or an exception it threw. Failures that arrive after
//   cancel() are the cancellation's echo and are not kept. A joiner that is
//   cancelled cancels the group and goes on waiting for its children. A
//   child must not join its own group.
// - cancel() asks every running child, and every child spawned later, to
//   stop: whatever each one awaits is cancelled (terminal), and its next
//   co_await of an asynchronous operation throws operation_aborted.
// - wait() is join() for a thread outside the runtime; it blocks.
//
// Destroying a group cancels the children that still run but does not wait
// for them: whoever owns a group joins (or cancels and joins) it before the
// runtime its children run on goes away.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "base/error.hpp"

namespace zof {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Task<void> child);
  void spawn(Task<Status> child);

  Task<Status> join();
  Status wait();
  // wait() for at most `limit`; nullopt when children still run then.
  std::optional<Status> wait_for(std::chrono::steady_clock::duration limit);

  void cancel();
  bool cancelled() const;
  // Children that have not ended yet.
  std::size_t running() const;

  struct State;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace zof
