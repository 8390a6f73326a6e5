/*
 * Grants and hands over the lock under mu_. A hold's destructor calls its release function, which
 * passes the lock straight to the first waiter through grant_next. No waiter is completed while
 * mu_ is held, so code that runs as a result may take mu_ again.
 */
#include "app/transfer/cache_lock.hpp"

namespace zof::app {

std::optional<CacheLock::SharedHold> CacheLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return SharedHold(this);
}

std::optional<CacheLock::ExclusiveHold> CacheLock::try_lock_exclusive() {
  std::lock_guard l(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return ExclusiveHold(this);
}

Task<CacheLock::ExclusiveHold> CacheLock::lock_exclusive() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [this](auto handler) {
        std::unique_lock l(mu_);
        if (!writer_ && readers_ == 0 && waiters_.empty()) {
          writer_ = true;
          l.unlock();
          detail::Waiter(std::move(handler)).complete({});
          return;
        }
        waiters_.emplace_back(std::move(handler));
      },
      asio::use_awaitable);
  // The releaser set writer_ on our behalf before waking us.
  co_return ExclusiveHold(this);
}

std::optional<detail::Waiter> CacheLock::grant_next(std::unique_lock<std::mutex>&) {
  if (writer_ || readers_ > 0 || waiters_.empty()) return std::nullopt;
  // Set before the waiter wakes, so that no try can take the lock between the release and the
  // waiter's resumption.
  writer_ = true;
  detail::Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  return next;
}

void CacheLock::release_shared() {
  std::unique_lock l(mu_);
  --readers_;
  // With two readers, the first release leaves readers_ at 1 and grants nothing; the second
  // reaches 0 and wakes the front waiter.
  auto next = grant_next(l);
  l.unlock();
  if (next) next->complete({});
}

void CacheLock::release_exclusive() {
  std::unique_lock l(mu_);
  writer_ = false;
  auto next = grant_next(l);
  l.unlock();
  if (next) next->complete({});
}

}  // namespace zof::app
