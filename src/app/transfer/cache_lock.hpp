// The process-wide reader/writer lock over the transfer cache. It guards no
// data of its own; it orders previews (shared, never waiting), downloads and
// cache clearing (exclusive, waiting in arrival order).
//
// Exclusive waiters take precedence: while one waits, a new shared try fails,
// so a stream of previews cannot starve a download.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace zof::app {

class CacheLock {
 public:
  class SharedHold {
   public:
    SharedHold(SharedHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    SharedHold& operator=(SharedHold&&) = delete;
    ~SharedHold() {
      if (lock_ != nullptr) lock_->release_shared();
    }

   private:
    friend class CacheLock;
    explicit SharedHold(CacheLock* lock) : lock_(lock) {}
    CacheLock* lock_;
  };

  class ExclusiveHold {
   public:
    ExclusiveHold(ExclusiveHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ExclusiveHold& operator=(ExclusiveHold&&) = delete;
    ~ExclusiveHold() {
      if (lock_ != nullptr) lock_->release_exclusive();
    }

   private:
    friend class CacheLock;
    explicit ExclusiveHold(CacheLock* lock) : lock_(lock) {}
    CacheLock* lock_;
  };

  CacheLock() = default;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  // A shared hold, or nothing when the lock is held or awaited exclusively.
  std::optional<SharedHold> try_lock_shared();
  std::optional<ExclusiveHold> try_lock_exclusive();
  // Waits until every shared hold and every earlier exclusive holder is gone.
  // A waiter whose coroutine is destroyed before it resumes (runtime shut
  // down) keeps the lock; that only happens when the process is ending.
  Task<ExclusiveHold> lock_exclusive();

  bool exclusively_held() {
    std::lock_guard l(mu_);
    return writer_;
  }

 private:
  void release_shared();
  void release_exclusive();
  // Hands the lock to the first waiter if it is free; called with mu_ held.
  std::optional<detail::Waiter> grant_next(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<detail::Waiter> waiters_;
};

}  // namespace zof::app
