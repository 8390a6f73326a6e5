#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/abandonable.hpp"
#include "base/on_own_strand.hpp"
#include "base/with_timeout.hpp"

namespace zof {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on rt and waits for its result from this thread.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  return fut.get();
}

// Sleeps, then counts itself and answers `result`; records whether it was
// cancelled instead.
Task<Status> sleeper(std::chrono::milliseconds d, Status result, std::atomic<int>* done, std::atomic<int>* cancelled) {
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error&) {
    ++*cancelled;
    throw;
  }
  ++*done;
  co_return result;
}

TEST(TaskGroup, JoinWaitsForEveryChildAndKeepsTheFirstFailure) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  std::atomic<int> done{0}, cancelled{0};
  group.spawn(sleeper(30ms, Error("second failure"), &done, &cancelled));
  group.spawn(sleeper(5ms, Error("first failure"), &done, &cancelled));
  group.spawn(sleeper(60ms, ok(), &done, &cancelled));
  group.spawn([]() -> Task<void> { co_await sleep_for(10ms); }());
  Status joined = block_on(rt, group.join());
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(group.running(), 0u);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().to_string(), "first failure");
}

TEST(TaskGroup, AThrowingChildIsAFailureNotALostException) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  group.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  }());
  Status joined = block_on(rt, group.join());
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(joined.error().to_string().find("disk on fire"), std::string::npos) << joined.error().to_string();
}

TEST(TaskGroup, CancelStopsWaitingChildrenAndIsNotAFailure) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  std::atomic<int> done{0}, cancelled{0};
  for (int i = 0; i < 8; ++i) group.spawn(sleeper(60s, ok(), &done, &cancelled));
  group.cancel();
  // A child spawned after the cancel is cancelled too.
  group.spawn(sleeper(60s, ok(), &done, &cancelled));
  const auto start = std::chrono::steady_clock::now();
  Status joined = group.wait();  // from this thread, outside the runtime
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(joined.ok()) << joined.error().to_string();
  EXPECT_EQ(cancelled.load(), 9);
  EXPECT_EQ(done.load(), 0);
}

TEST(TaskGroup, AJoinerThatIsCancelledCancelsTheChildrenAndWaitsForThem) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  std::atomic<int> done{0}, cancelled{0};
  group.spawn(sleeper(60s, ok(), &done, &cancelled));
  group.spawn(sleeper(60s, ok(), &done, &cancelled));
  auto bounded = with_timeout(group.join(), 20ms);
  std::optional<Status> joined = block_on(rt, std::move(bounded));
  EXPECT_FALSE(joined.has_value());
  // with_timeout waited for the join to end, and the join for the children.
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(cancelled.load(), 2);
}

TEST(WithTimeout, AnswersTheResultOrCancelsTheLoser) {
  Runtime rt(2);
  std::atomic<int> done{0}, cancelled{0};
  auto fast = with_timeout(sleeper(1ms, Error("fast"), &done, &cancelled), 10s);
  std::optional<Status> got = block_on(rt, std::move(fast));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().to_string(), "fast");

  const auto start = std::chrono::steady_clock::now();
  auto slow = with_timeout(sleeper(60s, ok(), &done, &cancelled), 20ms);
  EXPECT_FALSE(block_on(rt, std::move(slow)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelled.load(), 1);  // the loser ended before with_timeout answered

  auto void_fast = with_timeout([]() -> Task<void> { co_await sleep_for(1ms); }(), 10s);
  EXPECT_TRUE(block_on(rt, std::move(void_fast)));
  auto void_slow = with_timeout([]() -> Task<void> { co_await sleep_for(60s); }(), 10ms);
  EXPECT_FALSE(block_on(rt, std::move(void_slow)));
}

}  // namespace
}  // namespace zof

namespace zof {
namespace {

TEST(RunAbandonable, AnswersOrGivesUpWithoutHoldingTheRuntime) {
  const auto start = std::chrono::steady_clock::now();
  {
    Runtime rt(2);
    auto quick = run_abandonable([] { return 42; }, 10s);
    EXPECT_EQ(block_on(rt, std::move(quick)), std::optional<int>(42));
    // A call that hangs far past its limit: the caller goes on at the limit,
    // and the runtime's end does not wait for the call either.
    auto stuck = run_abandonable(
        [] {
          std::this_thread::sleep_for(30s);
          return 7;
        },
        50ms);
    EXPECT_EQ(block_on(rt, std::move(stuck)), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace zof

namespace zof {
namespace {

// A caller that is cancelled just as its task on another strand ends: the
// cancellation and the task's end cross, many times over (the run that found
// the fault needed a few hundred). Under AddressSanitizer a forward of the
// cancellation that outlives its signal is a use after free.
TEST(OnOwnStrand, ACancellationThatCrossesTheTasksEndIsSafe) {
  Runtime rt(4);
  int answered = 0, cancelled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::atomic<int> got{0};
    TaskGroup group(rt.executor());
    group.spawn([](std::atomic<int>* out, std::chrono::microseconds d) -> Task<void> {
      auto awaiting = on_own_strand([](std::chrono::microseconds d) -> Task<int> {
        co_await sleep_for(d);
        co_return 7;
      }(d));
      try {
        *out = co_await std::move(awaiting);
      } catch (const boost::system::system_error&) {
        *out = -1;
      }
    }(&got, std::chrono::microseconds(i % 200)));
    std::this_thread::sleep_for(100us);
    group.cancel();
    EXPECT_TRUE(group.wait().ok());
    if (got == 7) {
      ++answered;
    } else {
      EXPECT_EQ(got, -1);
      ++cancelled;
    }
  }
  // Both ends were reached, so the two did cross.
  EXPECT_GT(answered, 0);
  EXPECT_GT(cancelled, 0);
}

// A runtime that ends while a task still waits takes the task and its caller
// with it: nothing refers to either afterwards (LeakSanitizer checks at exit).
TEST(OnOwnStrand, ARuntimeThatEndsMidTaskLeavesNothingBehind) {
  std::atomic<bool> started{false};
  {
    Runtime rt(2);
    asio::co_spawn(
        rt.executor(),
        [](std::atomic<bool>* started) -> Task<void> {
          auto waiting = on_own_strand([](std::atomic<bool>* started) -> Task<int> {
            *started = true;
            co_await sleep_for(60s);
            co_return 1;
          }(started));
          (void)co_await std::move(waiting);
        }(&started),
        asio::detached);
    while (!started) std::this_thread::sleep_for(1ms);
  }
}

// What the task answers or throws reaches its caller as it was.
TEST(OnOwnStrand, AnswersOrRethrowsWhatTheTaskDid) {
  Runtime rt(2);
  auto value = on_own_strand([]() -> Task<std::string> {
    co_await sleep_for(1ms);
    co_return "answer";
  }());
  EXPECT_EQ(block_on(rt, std::move(value)), "answer");
  auto throwing = [](Task<int> t) -> Task<std::string> {
    try {
      (void)co_await std::move(t);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }(on_own_strand([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  }()));
  EXPECT_EQ(block_on(rt, std::move(throwing)), "disk on fire");
}

}  // namespace
}  // namespace zof
