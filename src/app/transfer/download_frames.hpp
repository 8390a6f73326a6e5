// The state handling around downloads and the transfer cache: receive_file's
// gate, control and answer mapping; the relay of download events; pause and
// cancel; and the busy rules of preview_ticket and clear_cache.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/cache/app_data.hpp"
#include "app/transfer/app_state.hpp"
#include "app/transfer/cache_lock.hpp"
#include "app/transfer/event.hpp"
#include "app/transfer/event_channel.hpp"
#include "app/transfer/services.hpp"
#include "base/async.hpp"
#include "base/task_group.hpp"
#include "base/json.hpp"

namespace zof::app {

// Pause and cancel wait at most this long for the endpoint to close.
inline constexpr std::chrono::seconds kStopCloseLimit{5};

struct ReceiveArgs {
  std::string ticket;
  std::string save_dir;
};

// Answers {"name", "fromCache"} or a message.
// The event forwarder belongs to `tasks` (the command layer's group).
Task<Result<json::object>> receive_file(TaskGroup& tasks, AppState& state, std::shared_ptr<DownloadEngine> engine,
                                        CacheLock& cache_lock, const AppDataResolver& app_data, ReceiveArgs args,
                                        std::shared_ptr<EventChannel> channel);

Task<void> forward_download_events(std::shared_ptr<EventChannel> channel, EventReceiver events);

// pause_receive (Pause) and cancel_receive (Cancel).
Task<Result<std::string>> stop_download(AppState& state, StopRequest kind,
                                        std::chrono::steady_clock::duration close_limit = kStopCloseLimit);

Task<Result<json::object>> clear_cache(AppState& state, CacheLock& cache_lock, const AppDataResolver& app_data);

Task<Result<json::object>> preview_ticket(std::shared_ptr<PreviewService> previews, CacheLock& cache_lock,
                                          const AppDataResolver& app_data, std::string ticket);

}  // namespace zof::app
