// Test doubles for the transfer frames and the command surface: a recording
// event channel, a share service and a download engine driven by the test, an
// endpoint whose close can hang, a manual lifetime clock and an async latch.
// Test code only.
#pragma once

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "app/transfer/app_state.hpp"
#include "app/transfer/download_control.hpp"
#include "app/transfer/event_channel.hpp"
#include "app/transfer/services.hpp"
#include "app/transfer/time_limit.hpp"
#include "base/async.hpp"

namespace zof::app::testing {

// Starts task on the runtime; the future holds its result (asio needs a
// default-constructible result, hence the optional).
template <class T>
std::future<std::optional<T>> spawn_future(Runtime& rt, Task<T> task) {
  return asio::co_spawn(
      rt.executor(), [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); }(std::move(task)),
      asio::use_future);
}

template <class T>
T run_on(Runtime& rt, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
  } else {
    return std::move(*spawn_future(rt, std::move(task)).get());
  }
}

// A shared, ordered log of what the doubles saw ("teardown 1", "post {...}").
class Log {
 public:
  void add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Waits (bounded, so a broken frame fails the test instead of hanging it)
  // until pred holds for the lines.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(lines_); });
  }
  bool wait_for_line(const std::string& line) {
    return wait_until([&](const auto& ls) { return std::find(ls.begin(), ls.end(), line) != ls.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingChannel final : public EventChannel {
 public:
  explicit RecordingChannel(std::shared_ptr<Log> log, bool accept = true) : log_(std::move(log)), accept_(accept) {}
  bool post(const json::value& message) override {
    if (!accept_) return false;
    log_->add("post " + json::serialize(message));
    return true;
  }

 private:
  std::shared_ptr<Log> log_;
  bool accept_;
};

// Opens once; any number of coroutines may wait for it (by polling: a latch
// has few waiters and short lives).
class AsyncLatch {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }
  Task<void> wait() {
    while (!is_open()) co_await sleep_for(std::chrono::milliseconds(2));
  }

 private:
  std::atomic<bool> open_{false};
};

struct FakeShare final : ShareResources {
  int id = 0;
  EventSender events;  // the share's copy of its queue's sender
};

// Prepares shares numbered 1, 2, …; a test may hold preparation at a latch,
// make it fail or throw, and push events through the live share's sender.
class FakeShareService final : public ShareService {
 public:
  explicit FakeShareService(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  std::function<Task<void>()> before_result;  // runs inside prepare
  std::optional<std::string> fail_with;
  bool throw_inside = false;

  Task<Result<PreparedShare>> prepare(ShareRequest request, EventSender events) override {
    int id = ++prepared_;
    log_->add("prepare " + std::to_string(id) + " " + request.path + " " + request.ticket_type);
    {
      std::lock_guard l(mu_);
      live_events_ = events;
    }
    if (before_result) {
      auto task = before_result();
      co_await std::move(task);
    }
    if (throw_inside) throw std::runtime_error("preparation blew up");
    if (fail_with) co_return Error(*fail_with);
    auto share = std::make_unique<FakeShare>();
    share->id = id;
    share->events = std::move(events);
    PreparedShare p{ShareHandle(std::move(share)),
                    ShareResult{"blobticket" + std::to_string(id), std::string(64, 'a'), std::uint16_t{7823}}};
    co_return p;
  }

  Task<void> teardown(ShareHandle handle) override {
    auto* share = dynamic_cast<FakeShare*>(handle.get());
    log_->add("teardown " + std::to_string(share != nullptr ? share->id : -1));
    co_return;
  }

  // Sends as the running share would.
  bool push(TransferEvent e) {
    std::lock_guard l(mu_);
    return live_events_.push(std::move(e));
  }
  // Drops the test's own copy of the sender, so the queue can close.
  void forget_events() {
    std::lock_guard l(mu_);
    live_events_.reset();
  }

 private:
  std::shared_ptr<Log> log_;
  std::mutex mu_;
  EventSender live_events_;
  int prepared_ = 0;
};

// Ends a test's shares so that their watchdogs finish before the runtime goes
// (a watchdog still waiting on an open queue at shutdown would never be freed).
// `holders` is how many references besides the watchdogs' the test keeps.
inline void finish_shares(AppState& state, const std::shared_ptr<FakeShareService>& shares, long holders) {
  shares->forget_events();
  if (auto slot = state.share.lock(); slot.ok()) **slot = ShareIdle{};
  for (int i = 0; i < 10000 && shares.use_count() > holders; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class FakeEndpoint final : public ClosableEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<AsyncLatch> hold_close = nullptr) : hold_close_(std::move(hold_close)) {}
  Task<void> close() override {
    close_started = true;
    if (hold_close_) co_await hold_close_->wait();
    closed_latch->open();
  }
  std::atomic<bool> close_started{false};
  std::shared_ptr<AsyncLatch> closed_latch = std::make_shared<AsyncLatch>();

 private:
  std::shared_ptr<AsyncLatch> hold_close_;
};

class FakeEngine final : public DownloadEngine {
 public:
  std::function<Task<Result<DownloadOutcome>>(DownloadRequest)> behaviour;
  Task<Result<DownloadOutcome>> run(DownloadRequest request) override {
    auto task = behaviour(std::move(request));
    co_return co_await std::move(task);
  }
};

// Lifetimes expire only when the test says so.
class ManualLifetimeTimer final : public LifetimeTimer {
 public:
  Task<void> wait(std::chrono::steady_clock::duration) override {
    auto [tx, rx] = make_queue<int>();
    {
      std::lock_guard l(mu_);
      current_ = std::move(tx);
      ++waits_;
    }
    co_await rx.wait_ready();  // cancellable: the watchdog races it with its queue
  }
  void expire() {
    std::lock_guard l(mu_);
    current_.push(1);
  }
  int waits() {
    std::lock_guard l(mu_);
    return waits_;
  }
  // Bounded wait until the watchdog has started its n-th lifetime wait.
  bool wait_for_waits(int n) {
    for (int i = 0; i < 10000; ++i) {
      if (waits() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::mutex mu_;
  QueueSender<int> current_;
  int waits_ = 0;
};

}  // namespace zof::app::testing
