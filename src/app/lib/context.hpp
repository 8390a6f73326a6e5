// The application context every command handler sees: the runtime, the shared
// states, the transfer cache lock, where the application data lives, where
// application events go, and the pluggable work services.
#pragma once

#include <chrono>
#include <memory>

#include "app/cache/app_data.hpp"
#include "app/deeplink/deep_link.hpp"
#include "app/received/launcher.hpp"
#include "app/transfer/app_state.hpp"
#include "app/transfer/cache_lock.hpp"
#include "app/transfer/download_frames.hpp"
#include "app/transfer/services.hpp"
#include "app/transfer/time_limit.hpp"
#include "base/async.hpp"
#include "base/task_group.hpp"
#include "base/json.hpp"

namespace zof::app {

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // {"nodeId", "relayReachable", "natType", "homeRelay", "relays"}.
  virtual Task<Result<json::object>> run() = 0;
};

struct AppServices {
  std::shared_ptr<ShareService> shares;
  std::shared_ptr<PreviewService> previews;
  std::shared_ptr<DownloadEngine> downloads;
  std::shared_ptr<DiagnosticsService> diagnostics;
  std::shared_ptr<ItemLauncher> launcher;
};

// Sharing, previews, downloads and diagnostics answer that they are not part
// of this build; the launcher is the system's.
AppServices default_app_services();

struct AppContext {
  explicit AppContext(Runtime& rt, AppServices svc = default_app_services());
  // Ends what the command layer still runs (see shutdown()).
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Cancels every task the command layer started (task commands, share
  // watchdogs, event forwarders) and waits until they have ended, so that
  // nothing outlives the state it works on or the runtime it runs on. Blocks:
  // call it from outside the runtime's threads, before the runtime goes (on
  // a runtime that was already shut down it only cancels). Idempotent.
  void shutdown();
  // The same, waiting at most `limit` (for a process that ends right after,
  // where a task stuck in uncancellable work must not hold up the exit);
  // false when tasks still ran then.
  bool shutdown_within(std::chrono::steady_clock::duration limit);

  Runtime& runtime;
  // Every task the command layer starts belongs to this group.
  TaskGroup tasks{runtime.executor()};
  AppState state;
  PendingTickets pending_tickets;
  CacheLock cache_lock;
  AppDataResolver app_data = default_app_data_dir;
  AppEventSink* event_sink = nullptr;  // set by the window; none in the terminal
  AppServices services;
  std::shared_ptr<LifetimeTimer> lifetime_timer = std::make_shared<SteadyLifetimeTimer>();
  std::chrono::steady_clock::duration stop_close_limit = kStopCloseLimit;
};

}  // namespace zof::app
