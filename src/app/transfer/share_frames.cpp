/*
 * Moves the share slot between Idle, Starting and Active around the outside preparation and
 * teardown, and relays a share's events. send_file claims the slot as Starting, spawns the
 * watchdog on the receiving end of a fresh queue, awaits the preparation and then decides under
 * the lock whether the share becomes Active or is torn down. stop_sharing takes the handle out of
 * an Active slot, or leaves a cancel mark for send_file to find. Whoever moves a handle out awaits
 * its teardown, after the slot lock is released.
 */
#include "app/transfer/share_frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "base/diag.hpp"

namespace zof::app {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t kU32Max = 0xffffffffu;

Error internal_state_error() { return Error(std::string(kInternalStateError)); }

// The preparation is outside code: an exception from it must not leave the
// slot in Starting forever, so it becomes an ordinary failure.
Task<Result<PreparedShare>> prepare_guarded(ShareService& shares, ShareRequest request, EventSender events) {
  std::string failure;
  try {
    // The call and the await both sit inside the try, so an exception thrown before the coroutine
    // starts is caught too.
    auto preparing = shares.prepare(std::move(request), std::move(events));
    co_return co_await std::move(preparing);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return Error("share preparation failed: " + failure);
}

// Counts one completion ping; true when the share has reached its limit.
bool count_delivery(AppState& state, std::uint32_t max_downloads) {
  auto counter = state.completed_downloads.lock();
  if (!counter.ok()) return true;  // a broken counter cannot hold the share open
  std::uint32_t& c = **counter;
  // Stops at 4294967295 instead of wrapping to 0, which would put the count below the limit again.
  if (c < kU32Max) ++c;
  return c >= max_downloads;
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> lifetime_from_secs(std::uint64_t expires_secs) {
  if (expires_secs == 0) return std::nullopt;
  // Far beyond any real lifetime; keeps the duration from overflowing.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  // The cap is 3153600000 seconds, about 3.15e18 nanoseconds, which fits a signed 64-bit count of
  // at most about 9.22e18.
  return std::chrono::seconds(std::min(expires_secs, kMaxSecs));
}

Task<Result<json::object>> send_file(TaskGroup& tasks, AppState& state, std::shared_ptr<ShareService> shares,
                                     ShareRequest request, ShareLimits limits,
                                     std::shared_ptr<EventChannel> channel,
                                     std::shared_ptr<LifetimeTimer> timer) {
  {
    // This block ends before the first await, so stop_sharing can lock the slot during the
    // preparation. Both refusals return before anything is changed or spawned.
    ZOF_CO_TRY(auto slot, state.share.lock());
    if (std::holds_alternative<ShareActive>(*slot)) co_return Error("Already sharing a file. Stop sharing first.");
    if (std::holds_alternative<ShareStarting>(*slot)) co_return Error("A share is already starting. Stop it first.");
    *slot = ShareStarting{false};
  }

  auto [events_tx, events_rx] = make_queue<TransferEvent>();
  tasks.spawn(share_watchdog(state, shares, std::move(channel), std::move(events_rx), limits, std::move(timer)));

  // The sender moves on into the preparation. A copy kept in this frame would hold the queue open
  // and keep the watchdog waiting.
  auto preparing = prepare_guarded(*shares, std::move(request), std::move(events_tx));
  Result<PreparedShare> prepared = co_await std::move(preparing);

  // Filled under the lock but used after it, because the teardown is awaited and the slot must not
  // stay locked meanwhile.
  std::optional<ShareHandle> to_tear_down;
  Result<json::object> answer = Error(std::string(kInternalStateError));
  {
    auto slot = state.share.lock();
    if (!slot.ok()) {
      // The prepared share belongs to this call; nobody else could stop it.
      if (prepared.ok()) to_tear_down = std::move(prepared->handle);
      answer = internal_state_error();
    } else if (!prepared.ok()) {
      **slot = ShareIdle{};
      answer = std::move(prepared).error();
    } else if (auto* starting = std::get_if<ShareStarting>(&**slot); starting != nullptr && starting->cancel) {
      **slot = ShareIdle{};
      to_tear_down = std::move(prepared->handle);
      answer = Error("Sharing stopped.");
    } else {
      // Locked while the slot is still held, and reset before the slot turns Active, so downloads
      // counted for an earlier share do not use up this one's limit.
      auto counter = state.completed_downloads.lock();
      if (!counter.ok()) {
        **slot = ShareIdle{};
        to_tear_down = std::move(prepared->handle);
        answer = internal_state_error();
      } else {
        **counter = 0;
        counter->unlock();
        **slot = ShareActive{std::move(prepared->handle)};
        answer = to_json(prepared->result);
      }
    }
  }
  if (to_tear_down) {
    auto teardown = shares->teardown(std::move(*to_tear_down));
    co_await std::move(teardown);
  }
  co_return answer;
}

Task<Result<std::string>> stop_sharing(AppState& state, ShareService& shares) {
  std::optional<ShareHandle> handle;
  {
    ZOF_CO_TRY(auto slot, state.share.lock());
    if (auto* active = std::get_if<ShareActive>(&*slot)) {
      handle = std::move(active->handle);
      *slot = ShareIdle{};
    } else if (auto* starting = std::get_if<ShareStarting>(&*slot)) {
      // There is no handle to take yet. The slot stays Starting, so another send_file is refused
      // until the pending one sees the mark and sets Idle.
      starting->cancel = true;
      co_return std::string("Stopping\u2026");
    } else {
      co_return std::string("Not sharing.");
    }
  }
  auto teardown = shares.teardown(std::move(*handle));
  co_await std::move(teardown);
  co_return std::string("Sharing stopped.");
}

Task<void> stop_active_share(AppState& state, ShareService& shares) {
  std::optional<ShareHandle> handle;
  {
    auto slot = state.share.lock();
    if (!slot.ok()) co_return;
    auto* active = std::get_if<ShareActive>(&**slot);
    if (active == nullptr) co_return;
    handle = std::move(active->handle);
    **slot = ShareIdle{};
  }
  auto teardown = shares.teardown(std::move(*handle));
  co_await std::move(teardown);
}

Task<void> share_watchdog(AppState& state, std::shared_ptr<ShareService> shares,
                          std::shared_ptr<EventChannel> channel, EventReceiver events, ShareLimits limits,
                          std::shared_ptr<LifetimeTimer> timer) {
  for (;;) {
    if (limits.lifetime) {
      // Every pass starts a new wait, so the lifetime counts from the last event.
      auto race = events.wait_ready() || timer->wait(*limits.lifetime);
      auto first = co_await std::move(race);
      // The index follows the operand order of the race: 0 is a ready queue, 1 is the timer.
      if (first.index() == 1) {
        auto stopping = stop_active_share(state, *shares);
        co_await std::move(stopping);
        channel->post(to_json(event::Expired{}));
        co_return;
      }
    } else {
      co_await events.wait_ready();
    }
    std::optional<TransferEvent> item = events.try_pop();
    if (!item) {
      // An empty pop ends the watchdog only when the queue is closed as well; otherwise it goes
      // back to waiting.
      if (events.closed_and_empty()) co_return;
      continue;
    }
    // With a limit of 2, the first Delivered is only posted; the second makes the count 2 and ends
    // the share before it is posted.
    if (std::holds_alternative<event::Delivered>(*item) && count_delivery(state, limits.max_downloads)) {
      auto stopping = stop_active_share(state, *shares);
      co_await std::move(stopping);
    }
    if (!channel->post(to_json(*item))) co_return;
  }
}

}  // namespace zof::app
