/*
 * Runs an io_context on its own threads and counts blocking jobs per context in one process-wide
 * table. Destruction stops the loop first, then waits until the table has no entry for that
 * context, so a late completion still finds it alive.
 */
#include "base/async.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace zof {

Runtime::Runtime(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown; max turns 0 or 1 into 2.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  // Without the guard, run() would return as soon as no work was pending.
  guard_.emplace(ctx_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // A job on the blocking pool may still post its completion here.
  detail::wait_for_blocking_jobs(static_cast<asio::execution_context*>(&ctx_));
}

void Runtime::shutdown() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shut down from one of our own threads: it ends by itself
    } else {
      t.join();
    }
  }
  // Emptying the vector leaves a repeated call, such as the destructor's, nothing to join.
  threads_.clear();
}

namespace detail {
namespace {

struct BlockingJobs {
  std::mutex mu;
  std::condition_variable changed;
  std::map<const void*, std::size_t> running;
};

BlockingJobs& blocking_jobs() {
  static BlockingJobs jobs;
  return jobs;
}

}  // namespace

void blocking_job_started(const void* context) {
  auto& jobs = blocking_jobs();
  std::lock_guard lock(jobs.mu);
  ++jobs.running[context];
}

void blocking_job_finished(const void* context) {
  auto& jobs = blocking_jobs();
  std::lock_guard lock(jobs.mu);
  auto it = jobs.running.find(context);
  // Erase at zero, because the waiter tests for the key's absence, not its count.
  if (it != jobs.running.end() && --it->second == 0) jobs.running.erase(it);
  jobs.changed.notify_all();
}

void wait_for_blocking_jobs(const void* context) {
  auto& jobs = blocking_jobs();
  std::unique_lock lock(jobs.mu);
  jobs.changed.wait(lock, [&] { return !jobs.running.contains(context); });
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  // Four threads serve the whole process, so a fifth simultaneous job queues.
  static asio::thread_pool pool(4);
  return pool;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zof
