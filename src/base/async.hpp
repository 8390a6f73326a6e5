// The async runtime shared by every layer: an Asio io_context run by a small
// pool of threads, a separate pool for blocking work (disk, name resolution),
// and an unbounded first-in-first-out queue whose receiver can wait for items.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zof {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // threads == 0 means one per core, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  // Ends the loop and joins the threads; idempotent.
  void shutdown();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking calls, kept apart from the async threads.
asio::thread_pool& blocking_pool();

namespace detail {

// Counts blocking jobs per io_context so a Runtime can wait, before its
// io_context goes, for jobs that will still post their completion to it.
void blocking_job_started(const void* context);
void blocking_job_finished(const void* context);
void wait_for_blocking_jobs(const void* context);

// Counts a job as finished when it goes out of scope, after everything the
// job held.
struct BlockingJobEnd {
  const void* key;
  ~BlockingJobEnd() { blocking_job_finished(key); }
};

template <class Executor>
const void* context_key(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  return &context;
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor.
// The pool runs a plain job that holds no reference to the caller's
// io_context once it has posted the completion, and the job is counted until
// then, so a Runtime that is being destroyed waits for it instead of leaving
// it a dangling executor.
// g++ 12 may destroy a temporary lambda twice when it is passed straight into
// a co_await expression; build the task as a named local, then await it:
//   auto task = run_blocking([x] { ... });
//   auto result = co_await std::move(task);
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiation = [](auto handler, F job) {
    auto ex = asio::get_associated_executor(handler);
    const void* key = detail::context_key(ex);
    detail::blocking_job_started(key);
    asio::post(blocking_pool(), [h = std::move(handler), j = std::move(job), key]() mutable {
      detail::BlockingJobEnd finish{key};
      auto handler = std::move(h);
      std::optional<Value> value;
      std::exception_ptr failure;
      {
        auto local_job = std::move(j);
        try {
          if constexpr (std::is_void_v<R>) {
            local_job();
            value.emplace(true);
          } else {
            value.emplace(local_job());
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
    });
  };
  std::optional<Value> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, std::optional<Value>)>(
      initiation, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Starts fn on the blocking pool without waiting for it, for work that reports
// back through a queue and may outlive its caller (a wait with a time limit).
// The job is counted against ex's context until fn has returned and been
// destroyed, so a Runtime that ends meanwhile waits for it rather than leave
// it waking a freed context. fn must not throw.
template <class Executor, class Fn>
void spawn_blocking(const Executor& ex, Fn fn) {
  const void* key = detail::context_key(ex);
  detail::blocking_job_started(key);
  asio::post(blocking_pool(), [key, f = std::move(fn)]() mutable {
    detail::BlockingJobEnd finish{key};
    auto job = std::move(f);
    job();
  });
}

// Suspends the calling coroutine for d.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

// A move-only, type-erased completion: it resumes the waiting operation on
// that operation's own executor.
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}
  void complete(boost::system::error_code ec) { impl_->complete(ec); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    // The guard goes with the handler: a completion from another thread may
    // run, and its context end, before asio::post returns here, so nothing
    // after the post may touch that context.
    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::optional<Waiter> waiter;
  std::uint64_t waiter_id = 0;

  // Completes the waiter, if any, outside the lock.
  static void wake(std::unique_lock<std::mutex>& lock, std::optional<Waiter>& slot,
                   boost::system::error_code ec) {
    if (!slot) return;
    Waiter h = std::move(*slot);
    slot.reset();
    lock.unlock();
    h.complete(ec);
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

// The sending end; copies share the queue. The queue is closed when the last
// sender is gone.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : st_(o.st_) { add(); }
  QueueSender(QueueSender&& o) noexcept : st_(std::move(o.st_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() { release(); }

  // False when the receiver is gone (the item is dropped).
  bool push(T item) const {
    if (!st_) return false;
    std::unique_lock lock(st_->mu);
    if (!st_->receiver_alive) return false;
    st_->items.push_back(std::move(item));
    detail::QueueState<T>::wake(lock, st_->waiter, {});
    return true;
  }

  // Several items under one lock and with one wake-up of the receiver.
  bool push_all(std::vector<T>&& items) const {
    if (!st_) return false;
    std::unique_lock lock(st_->mu);
    if (!st_->receiver_alive) return false;
    for (T& item : items) st_->items.push_back(std::move(item));
    detail::QueueState<T>::wake(lock, st_->waiter, {});
    return true;
  }

  // Drops this sender early (the same as destroying it).
  void reset() {
    release();
    st_.reset();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { add(); }

  void add() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::unique_lock lock(st_->mu);
    if (--st_->senders == 0) detail::QueueState<T>::wake(lock, st_->waiter, {});
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// The receiving end (one consumer).
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      mark_gone();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~QueueReceiver() { mark_gone(); }

  std::optional<T> try_pop() {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    return item;
  }

  bool closed_and_empty() {
    std::lock_guard lock(st_->mu);
    return st_->items.empty() && st_->senders == 0;
  }

  // Completes when an item is waiting or the queue is closed. Cancellable
  // (per-operation cancellation, so it works under `||`); a cancelled wait
  // loses no item, because items are only taken by try_pop.
  template <class Token = asio::use_awaitable_t<>>
  auto wait_ready(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [st = st_](auto handler) {
          std::unique_lock lock(st->mu);
          if (!st->items.empty() || st->senders == 0) {
            lock.unlock();
            detail::Waiter(std::move(handler)).complete({});
            return;
          }
          std::uint64_t id = ++st->waiter_id;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([st, id](asio::cancellation_type) {
              std::unique_lock lk(st->mu);
              if (st->waiter && st->waiter_id == id) {
                detail::QueueState<T>::wake(lk, st->waiter, asio::error::operation_aborted);
              }
            });
          }
          st->waiter.emplace(std::move(handler));
        },
        token);
  }

  // The next item, or nullopt once the queue is closed and drained.
  Task<std::optional<T>> next() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (closed_and_empty()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void mark_gone() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_alive = false;
    st_->items.clear();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto st = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace zof
