/*
 * Runs child coroutines and keeps their bookkeeping in a State that the group, the completion
 * handlers and the joiners share, so it can outlive the group object. spawn() enters a child in
 * the map before starting it, and the child's completion handler calls finished(), which removes
 * it and keeps the first failure. When the map becomes empty, finished() wakes both the suspended
 * joiners and the blocked threads. Cancelling sets a flag and posts a signal to each child's
 * strand. One mutex guards the map, the flag, the failure and the joiners.
 */
#include "base/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <system_error>

namespace zof {

struct TaskGroup::State {
  struct Child {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  mutable std::mutex mu;
  std::map<std::uint64_t, Child> children;
  std::uint64_t next_id = 0;
  bool cancelled = false;
  std::optional<Error> failure;
  std::vector<detail::Waiter> joiners;
  std::condition_variable idle;

  Status result() const {
    std::lock_guard lock(mu);
    if (failure) return *failure;
    return ok();
  }

  void finished(std::uint64_t id, std::exception_ptr thrown, Status status) {
    std::unique_lock lock(mu);
    children.erase(id);
    // The failure is stored under the same lock that removes the child, so whoever finds the map
    // empty also finds the failure.
    if (!cancelled && !failure) {
      if (thrown) {
        failure = Error("a task failed", Error(exception_text(thrown)));
      } else if (!status.ok()) {
        failure = std::move(status).error();
      }
    }
    if (!children.empty()) return;
    auto waiting = std::move(joiners);
    joiners.clear();
    idle.notify_all();
    lock.unlock();
    // Joiners are completed without the lock, because a joiner that resumes takes it again in
    // result().
    for (auto& w : waiting) w.complete({});
  }

  void cancel_all() {
    std::vector<Child> running;
    {
      std::lock_guard lock(mu);
      // Setting the flag and copying the list under one lock splits the spawns cleanly: a child
      // registered earlier is in the copy, and a later spawn() reads the flag.
      cancelled = true;
      for (const auto& [id, c] : children) running.push_back(c);
    }
    for (const auto& c : running) emit_cancel(c);
  }

  static void emit_cancel(const Child& c) {
    // Emitting on the child's strand keeps the signal from running alongside the child's own code.
    // The captured pointer keeps the signal alive even if the child ends before the posted call
    // runs.
    asio::post(c.strand, [signal = c.signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  static std::string exception_text(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  }
};

namespace {

// An exception from the child passes through the co_await, so finished() receives it as `thrown`
// and not as a Status.
Task<Status> as_status(Task<void> child) {
  co_await std::move(child);
  co_return ok();
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(Task<void> child) { spawn(as_status(std::move(child))); }

void TaskGroup::spawn(Task<Status> child) {
  State::Child c{asio::make_strand(ex_), std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id = 0;
  bool cancel_now = false;
  {
    std::lock_guard lock(st_->mu);
    id = ++st_->next_id;
    // The child must be in the map before co_spawn: it may end on another thread at once, and an
    // entry added after finished() had run would never be erased, leaving join() waiting forever.
    st_->children.emplace(id, c);
    cancel_now = st_->cancelled;
  }
  // The handler keeps the signal alive: co_spawn still touches the slot after
  // it has called the handler, and finished() lets go of the group's copy.
  asio::co_spawn(c.strand, std::move(child),
                 asio::bind_cancellation_slot(c.signal->slot(),
                                              [st = st_, id, keep = c.signal](std::exception_ptr e, Status s) {
                                                st->finished(id, e, std::move(s));
                                              }));
  // This comes after co_spawn because a signal emitted before anything is connected to its slot is
  // lost.
  if (cancel_now) State::emit_cancel(c);
}

Task<Status> TaskGroup::join() {
  auto st = st_;
  auto wait_idle = [st](auto handler) {
    std::unique_lock lock(st->mu);
    // The test and the queueing below share one lock with finished(), so the last child cannot end
    // in between and leave this joiner unwoken.
    if (st->children.empty()) {
      lock.unlock();
      detail::Waiter(std::move(handler)).complete({});
      return;
    }
    // A joiner that is cancelled cancels the children and goes on waiting
    // for them: nothing it owns outlives it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([st](asio::cancellation_type) { st->cancel_all(); });
    st->joiners.emplace_back(std::move(handler));
  };
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary (and the state it holds) twice.
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      std::move(wait_idle), asio::use_awaitable);
  co_await std::move(waiting);
  co_return st->result();
}

Status TaskGroup::wait() {
  std::unique_lock lock(st_->mu);
  // The predicate returns at once for an empty group and goes back to sleep after a spurious
  // wakeup.
  st_->idle.wait(lock, [&] { return st_->children.empty(); });
  lock.unlock();
  return st_->result();
}

std::optional<Status> TaskGroup::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(st_->mu);
  // The predicate is tested once more at the limit. Running out of time cancels nothing: the
  // children go on and the caller may wait again.
  if (!st_->idle.wait_for(lock, limit, [&] { return st_->children.empty(); })) return std::nullopt;
  lock.unlock();
  return st_->result();
}

void TaskGroup::cancel() { st_->cancel_all(); }

bool TaskGroup::cancelled() const {
  std::lock_guard lock(st_->mu);
  return st_->cancelled;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(st_->mu);
  return st_->children.size();
}

}  // namespace zof
