// A value under its own blocking lock that remembers failures: when an
// operation aborts (an exception unwinds through the guard) or gives up
// part-way (abandon()), the value may be half-changed, so the lock stays
// broken for the rest of the process and every later user is refused.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace zof {

inline constexpr std::string_view kInternalStateError = "internal state error";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock early.
    void unlock() {
      owner_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }
    // Gives up part-way: the lock becomes broken, then is released.
    void abandon() {
      if (owner_ != nullptr) owner_->broken_.store(true);
      unlock();
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; fails with "internal state error" when it is broken.
  Result<Lock> lock() {
    if (broken_.load()) return Error(std::string(kInternalStateError));
    Lock l(*this);
    // Another holder may have broken it while we waited.
    if (broken_.load()) {
      l.unlock();
      return Error(std::string(kInternalStateError));
    }
    return Result<Lock>(std::move(l));
  }

  bool is_broken() const { return broken_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace zof
