#include "base/async.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace zof {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using testkit::run;

TEST(Queue, DeliversInOrderAcrossThreadsAndClosesWithLastSender) {
  Runtime rt(2);
  auto [tx, rx] = make_queue<int>();
  std::vector<std::thread> producers;
  constexpr int kPerProducer = 2000;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) tx.push(p * kPerProducer + i);
    });
  }
  tx.reset();
  auto got = run(rt, [](QueueReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.next()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), 2u * kPerProducer);
  // Items of each producer keep their order.
  int last[2] = {-1, -1};
  for (int v : got) {
    int p = v / kPerProducer;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(Queue, CancelledWaitLosesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_queue<std::string>();
  auto result = run(rt, [](QueueReceiver<std::string>& rx, QueueSender<std::string>& tx) -> Task<std::string> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The timer wins; the queue wait is cancelled.
    auto first = co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    tx.push("late");
    auto v = co_await rx.next();
    co_return v.value_or("lost");
  }(rx, tx));
  EXPECT_EQ(result, "late");
}

TEST(Queue, PushAfterReceiverGoneIsRefused) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(tx.push(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push(2));
}

TEST(RunBlocking, ResumesOnCallerExecutor) {
  Runtime rt(2);
  auto ok = run(rt, []() -> Task<bool> {
    auto home = co_await asio::this_coro::executor;
    int v = co_await run_blocking([] { return 41 + 1; });
    auto after = co_await asio::this_coro::executor;
    co_return v == 42 && home == after;
  }());
  EXPECT_TRUE(ok);
}

TEST(RunBlocking, VoidJobsAndExceptionsReachTheCaller) {
  Runtime rt(2);
  auto outcome = run(rt, []() -> Task<std::string> {
    int touched = 0;
    auto job = run_blocking([&touched] { touched = 7; });
    co_await std::move(job);
    std::string seen = std::to_string(touched);
    try {
      auto failing = run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      seen += std::string(" ") + e.what();
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, "7 disk gone");
}

// A wake from a thread outside the runtime: the woken coroutine may finish,
// and its runtime end, before that thread is back from posting the wake-up.
// Nothing the thread does afterwards may touch the ended runtime
// (AddressSanitizer reports the use after free otherwise). To make that
// order the usual one rather than a rare one, every thread shares one core
// and the waking thread runs at idle priority, so the thread it wakes takes
// the core from it at once.
TEST(Queue, AWakeFromAnotherThreadOutlivesNothingOfARuntimeThatEnds) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  for (int round = 0; round < 50; ++round) {
    std::thread pusher;
    {
      Runtime rt(1);
      auto [tx, rx] = make_queue<int>();
      auto got = asio::co_spawn(
          rt.executor(),
          [](QueueReceiver<int> rx) -> Task<int> { co_return (co_await rx.next()).value_or(-1); }(std::move(rx)),
          asio::use_future);
      pusher = std::thread([tx = std::move(tx), round] {
        sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        std::this_thread::sleep_for(200us);  // most rounds find the receiver waiting
        tx.push(round);
      });
      ASSERT_EQ(got.get(), round);
    }
    pusher.join();
  }
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// A job started without waiting for it (the caller gave up on a time limit)
// still holds its caller's runtime until it is done, so its late answer never
// wakes a freed context.
TEST(SpawnBlocking, ARuntimeThatEndsWaitsForTheJobsLateAnswer) {
  std::atomic<bool> job_done{false};
  {
    Runtime rt(2);
    auto gave_up = asio::co_spawn(
        rt.executor(),
        [](std::atomic<bool>& job_done) -> Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          auto [tx, rx] = make_queue<int>();
          spawn_blocking(ex, [&job_done, tx = std::move(tx)]() mutable {
            auto answer = std::move(tx);
            std::this_thread::sleep_for(100ms);
            answer.push(1);
            job_done = true;
          });
          asio::steady_timer limit(ex, 5ms);
          auto first = co_await (rx.wait_ready() || limit.async_wait(asio::use_awaitable));
          co_return first.index() == 1;
        }(job_done),
        asio::use_future);
    EXPECT_TRUE(gave_up.get());
  }
  EXPECT_TRUE(job_done);
}

// A runtime torn down while one of its coroutines waits on the blocking pool
// must wait for that job rather than leave it posting to a freed io_context
// (AddressSanitizer reports the use after free otherwise).
TEST(RunBlocking, RuntimeTeardownWaitsForJobsInFlight) {
  std::atomic<bool> job_done{false};
  {
    Runtime rt(2);
    std::promise<void> started;
    auto started_future = started.get_future();
    asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          auto job = run_blocking([&] {
            started.set_value();
            std::this_thread::sleep_for(100ms);
            job_done = true;
          });
          co_await std::move(job);
        },
        asio::detached);
    started_future.wait();
  }
  EXPECT_TRUE(job_done);
}

}  // namespace
}  // namespace zof
