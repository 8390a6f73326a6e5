// Internal: running an operation on the endpoint's strand from a coroutine
// that lives on any executor, and completing it later from the strand.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <utility>

#include "base/async.hpp"
#include "net/path_socket.hpp"

namespace zof::net::detail {

// A one-shot completion for the signature void(T). complete() may be called
// on any thread; the waiting operation resumes on its own executor.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void complete(T value) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    void complete(T value) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
      work.reset();
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };
  std::unique_ptr<Base> impl_;
};

// A waiting operation, held by the state that will complete it. An empty
// completion (already completed or cancelled) is skipped.
template <class T>
using Pending = std::shared_ptr<Completion<T>>;

template <class T>
bool waiting(const Pending<T>& p) {
  return p && *p;
}

// Runs start(pending) on the strand; start completes the pending at once or
// keeps it to complete later. When the awaiting coroutine is cancelled (for
// example the other side of an `||` won), cancel(pending) runs on the strand
// if the operation is still waiting; it must complete the pending.
template <class T, class Start, class Cancel>
Task<T> on_strand_cancellable(const Strand& strand, Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [strand](auto handler, Start start, Cancel cancel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<Completion<T>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([strand, weak = std::weak_ptr<Completion<T>>(pending),
                       cancel = std::move(cancel)](asio::cancellation_type) mutable {
            asio::post(strand, [weak, cancel]() mutable {
              if (auto p = weak.lock(); p && *p) cancel(p);
            });
          });
        }
        asio::post(strand, [pending = std::move(pending), start = std::move(start)]() mutable { start(pending); });
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

// The common case: a cancelled operation completes with `cancelled`.
template <class T, class Start>
Task<T> on_strand(const Strand& strand, Start start, T cancelled) {
  return on_strand_cancellable<T>(strand, std::move(start),
                                  [cancelled](const Pending<T>& p) { p->complete(cancelled); });
}

}  // namespace zof::net::detail
