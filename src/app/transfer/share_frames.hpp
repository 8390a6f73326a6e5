// The state handling around a share: send_file's slot rules, stop_sharing,
// stop_active_share and the watchdog that relays a share's events, counts its
// completed downloads and ends it when its limit or its quiet lifetime is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/transfer/app_state.hpp"
#include "app/transfer/event.hpp"
#include "app/transfer/event_channel.hpp"
#include "app/transfer/services.hpp"
#include "app/transfer/time_limit.hpp"
#include "base/async.hpp"
#include "base/task_group.hpp"
#include "base/json.hpp"

namespace zof::app {

struct ShareLimits {
  std::uint32_t max_downloads = 1;
  // None: the share never ends by time.
  std::optional<std::chrono::steady_clock::duration> lifetime;
};

// Lifetime from the command's expiresSecs: 0 means none.
std::optional<std::chrono::steady_clock::duration> lifetime_from_secs(std::uint64_t expires_secs);

// send_file after its argument checks: answers the preparation's result or a
// message. The watchdog starts before the preparation, on the caller's executor.
// The watchdog belongs to `tasks` (the command layer's group).
Task<Result<json::object>> send_file(TaskGroup& tasks, AppState& state, std::shared_ptr<ShareService> shares,
                                     ShareRequest request, ShareLimits limits,
                                     std::shared_ptr<EventChannel> channel,
                                     std::shared_ptr<LifetimeTimer> timer);

// "Sharing stopped.", "Stopping…" or "Not sharing.".
Task<Result<std::string>> stop_sharing(AppState& state, ShareService& shares);

// Ends an Active share; leaves a Starting or Idle slot (and a broken lock) alone.
Task<void> stop_active_share(AppState& state, ShareService& shares);

Task<void> share_watchdog(AppState& state, std::shared_ptr<ShareService> shares,
                          std::shared_ptr<EventChannel> channel, EventReceiver events, ShareLimits limits,
                          std::shared_ptr<LifetimeTimer> timer);

}  // namespace zof::app
