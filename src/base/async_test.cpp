#include "base/async.hpp"

#include <gtest/gtest.h>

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

template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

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
