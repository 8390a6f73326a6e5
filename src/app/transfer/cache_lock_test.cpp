/*
 * Checks the order in which one CacheLock is granted: two shared holds, then two exclusive waiters
 * queued behind them. start_exclusive runs a waiter as a coroutine on the runtime and reports the
 * grant through a future, while the test thread drops the holds one by one and looks at who is let
 * in.
 */
#include "app/transfer/cache_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

namespace zof::app {
namespace {

using namespace std::chrono_literals;

// Starts an exclusive wait on the runtime; the future is ready once the hold
// is granted, and the hold is kept until `release` is set.
struct PendingExclusive {
  std::future<void> granted;
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
};

PendingExclusive start_exclusive(Runtime& rt, CacheLock& lock, std::vector<int>& order, std::mutex& mu, int id) {
  PendingExclusive p;
  auto granted = std::make_shared<std::promise<void>>();
  p.granted = granted->get_future();
  auto release = p.release->get_future().share();
  asio::co_spawn(
      rt.executor(),
      [](CacheLock& lock, std::vector<int>& order, std::mutex& mu, int id, std::shared_ptr<std::promise<void>> granted,
         std::shared_future<void> release) -> Task<void> {
        auto hold = co_await lock.lock_exclusive();
        {
          std::lock_guard l(mu);
          order.push_back(id);
        }
        // Set after the id is recorded, so a ready future means that order already contains it.
        granted->set_value();
        // Waiting for release blocks a thread, so it goes to run_blocking; the coroutine keeps its
        // hold until that returns.
        auto waiting = run_blocking([release] { release.wait(); });
        co_await std::move(waiting);
      }(lock, order, mu, id, granted, release),
      asio::detached);
  return p;
}

TEST(CacheLock, SharedHoldsAndExclusiveWaitersInArrivalOrder) {
  Runtime rt(4);
  CacheLock lock;
  std::vector<int> order;
  std::mutex mu;

  auto preview1 = lock.try_lock_shared();
  auto preview2 = lock.try_lock_shared();
  ASSERT_TRUE(preview1 && preview2);
  EXPECT_FALSE(lock.try_lock_exclusive().has_value());

  // The coroutine may not have reached lock_exclusive when this returns. The loop below polls
  // until a shared try fails, and id 2 starts only after that; otherwise the arrival order would
  // be left to chance.
  auto download = start_exclusive(rt, lock, order, mu, 1);
  // A waiting exclusive holder turns new previews away.
  for (int i = 0; i < 1000 && lock.try_lock_shared(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(lock.try_lock_shared().has_value());
  auto clear = start_exclusive(rt, lock, order, mu, 2);

  EXPECT_EQ(download.granted.wait_for(50ms), std::future_status::timeout);
  preview1.reset();
  EXPECT_EQ(download.granted.wait_for(50ms), std::future_status::timeout);
  preview2.reset();
  ASSERT_EQ(download.granted.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(lock.try_lock_shared().has_value());
  EXPECT_TRUE(lock.exclusively_held());

  EXPECT_EQ(clear.granted.wait_for(50ms), std::future_status::timeout);
  download.release->set_value();
  ASSERT_EQ(clear.granted.wait_for(20s), std::future_status::ready);
  clear.release->set_value();

  // The runtime drops the last hold some time after its promise is set, hence the polling.
  for (int i = 0; i < 10000 && lock.exclusively_held(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(lock.try_lock_shared().has_value());
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace zof::app
