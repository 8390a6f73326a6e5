/*
 * Wraps the state handling around the download, preview and cache work, so that at most one
 * download or cache clearing runs at a time. A download publishes its control object in the shared
 * state; a stop takes it out, records the request and closes the endpoint, and the download then
 * reads that request to choose its error. Events travel separately, through a queue to a forwarder
 * task. Downloads and previews both run the cache upkeep first and then mark their ticket's
 * directory as in use. State locks are released before each wait.
 */
#include "app/transfer/download_frames.hpp"

#include <exception>
#include <optional>

#include "app/cache/cache.hpp"
#include "app/cache/cache_commands.hpp"
#include "app/cache/in_use.hpp"
#include "app/ticket/ticket.hpp"
#include "base/on_own_strand.hpp"
#include "base/with_timeout.hpp"

namespace zof::app {
namespace {

constexpr std::string_view kDownloadRunning = "A download is already running.";
constexpr std::string_view kClearBusy = "A download is running; pause or cancel it before clearing the cache.";

// The engine as a task of its own: an exception or a dropped task is a task
// failure, which the command reports differently from the engine's own errors.
struct EngineEnd {
  // Empty means the task itself failed and task_failure says why; an error returned by the engine
  // still counts as a result. Test this field, not the text, since an exception's message may be
  // empty.
  std::optional<Result<DownloadOutcome>> result;
  std::string task_failure;
};

Task<EngineEnd> run_engine_task(std::shared_ptr<DownloadEngine> engine, DownloadRequest request) {
  // The lambda captures nothing and takes its inputs as parameters, which the coroutine frame
  // keeps. Captures would live in the temporary lambda object, gone at the end of this statement
  // while the task may still run.
  auto task = [](std::shared_ptr<DownloadEngine> e, DownloadRequest r) -> Task<std::optional<Result<DownloadOutcome>>> {
    auto run = e->run(std::move(r));
    co_return co_await std::move(run);
  }(std::move(engine), std::move(request));
  std::exception_ptr failure;
  std::optional<Result<DownloadOutcome>> result;
  try {
    auto running = on_own_strand(std::move(task));
    result = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  EngineEnd end;
  if (failure) {
    // An exception_ptr gives no direct access to its exception; rethrowing it is the way to reach
    // what().
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      end.task_failure = e.what();
    } catch (...) {
      end.task_failure = "unknown error";
    }
  } else if (!result) {
    end.task_failure = "the task ended without a result";
  } else {
    end.result = std::move(result);
  }
  co_return end;
}

// The upkeep deletes directories: blocking work, off the async threads.
Task<void> upkeep(std::filesystem::path cache_root) {
  auto work = run_blocking([cache_root] { run_cache_upkeep(cache_root); });
  co_await std::move(work);
}

// The ticket's directory in the cache, marked in use for the caller's run so
// that the upkeep of a concurrent preview cannot delete it mid-transfer. A
// ticket that does not parse has no directory (the work then fails anyway).
std::optional<DirInUse> mark_ticket_dir(const std::filesystem::path& cache_root, std::string_view ticket_text) {
  auto t = ticket::parse_ticket(ticket_text);
  if (!t.ok()) return std::nullopt;
  // The name depends on the hash alone, so an "id" and a "full" ticket for the same hash mark the
  // same directory.
  return DirInUse(cache_root / (std::string(kTicketDirPrefix) + to_hex(t->hash)));
}

}  // namespace

Task<Result<json::object>> receive_file(TaskGroup& tasks, AppState& state, std::shared_ptr<DownloadEngine> engine,
                                        CacheLock& cache_lock, const AppDataResolver& app_data, ReceiveArgs args,
                                        std::shared_ptr<EventChannel> channel) {
  // The permit lives in the coroutine frame until the answer is returned, so after a pause a new
  // download is refused until the stopped engine has ended.
  auto permit = state.download_gate.try_take();
  if (!permit) co_return Error(std::string(kDownloadRunning));

  ZOF_CO_TRY(std::filesystem::path cache_root, resolve_cache_root(app_data));
  co_await upkeep(cache_root);

  auto [events_tx, events_rx] = make_queue<TransferEvent>();
  // The forwarder is not awaited here, so the answer may be returned before the last events are
  // posted.
  tasks.spawn(forward_download_events(std::move(channel), std::move(events_rx)));

  auto control = std::make_shared<DownloadControl>();
  {
    ZOF_CO_TRY(auto slot, state.download.lock());
    *slot = control;
  }

  // Must come before the request is built, which moves args.ticket away.
  std::optional<DirInUse> in_use = mark_ticket_dir(cache_root, args.ticket);
  std::filesystem::path save_dir(args.save_dir);
  DownloadRequest request{std::move(args.ticket), save_dir, cache_root, control, std::move(events_tx), &cache_lock};
  auto engine_task = run_engine_task(std::move(engine), std::move(request));
  EngineEnd end = co_await std::move(engine_task);

  {
    ZOF_CO_TRY(auto slot, state.download.lock());
    // A pause or cancel may have taken it out already.
    if (*slot == control) slot->reset();
  }

  if (!end.result) co_return Error("download task failed: " + end.task_failure);
  Result<DownloadOutcome>& outcome = *end.result;
  if (!outcome.ok()) {
    // Closing the endpoint reaches the engine as a failed network step; the stop request replaces
    // that error with the matching message. A download that completes despite a late cancel never
    // gets here and answers success.
    switch (control->read_stop_request()) {
      case StopRequest::Pause:
        co_return Error("Download paused.");
      case StopRequest::Cancel:
        co_return Error("Download cancelled.");
      case StopRequest::None:
        co_return std::move(outcome).error();
    }
  }
  {
    // A failed or stopped download has returned by now, so it leaves the previous path in place.
    ZOF_CO_TRY(auto last, state.last_received.lock());
    *last = save_dir / outcome->name;
  }
  json::object answer;
  answer["name"] = outcome->name;
  answer["fromCache"] = outcome->from_cache;
  co_return answer;
}

Task<void> forward_download_events(std::shared_ptr<EventChannel> channel, EventReceiver events) {
  // Ends when next() yields nothing, or when the other side of the channel is gone; events still
  // queued then are dropped.
  while (std::optional<TransferEvent> e = co_await events.next()) {
    if (!channel->post(to_json(*e))) co_return;
  }
}

Task<Result<std::string>> stop_download(AppState& state, StopRequest kind,
                                        std::chrono::steady_clock::duration close_limit) {
  std::shared_ptr<DownloadControl> control;
  {
    ZOF_CO_TRY(auto slot, state.download.lock());
    // With the control taken out, a second stop answers "No download running." even while the
    // first is still closing the endpoint.
    control = std::move(*slot);
    slot->reset();
  }
  if (!control) co_return std::string("No download running.");
  // The request is set before the endpoint is taken, while store_endpoint fills the slot first and
  // then checks the request. With this order a stop that meets a download still binding its
  // endpoint is not lost: either the endpoint is found here, or store_endpoint sees the request
  // and fails.
  if (auto request = control->stop_request.lock(); request.ok()) **request = kind;
  std::shared_ptr<ClosableEndpoint> endpoint;
  if (auto slot = control->endpoint_slot.lock(); slot.ok()) endpoint = std::move(**slot);
  if (endpoint) {
    // A close that takes longer is cancelled silently.
    auto close = [](std::shared_ptr<ClosableEndpoint> ep) -> Task<void> {
      auto closing = ep->close();
      co_await std::move(closing);
    }(std::move(endpoint));
    auto bounded = with_timeout(std::move(close), close_limit);
    co_await std::move(bounded);
  }
  // Answers without waiting for the engine to end; receive_file reports the stop through its own
  // error.
  co_return std::string(kind == StopRequest::Cancel ? "Download cancelled." : "Download paused.");
}

Task<Result<json::object>> clear_cache(AppState& state, CacheLock& cache_lock, const AppDataResolver& app_data) {
  auto permit = state.download_gate.try_take();
  if (!permit) co_return Error(std::string(kClearBusy));
  {
    ZOF_CO_TRY(auto slot, state.download.lock());
    if (*slot) co_return Error(std::string(kClearBusy));
  }
  // Waits for running previews to finish. The permit is already held, so no download can start
  // during the wait, and the hold lasts until the deletion is done.
  CacheLock::ExclusiveHold hold = co_await cache_lock.lock_exclusive();
  ZOF_CO_TRY(std::filesystem::path cache_root, resolve_cache_root(app_data));
  auto clearing = run_blocking([cache_root] { return clear_cache_entries(cache_root); });
  ClearResult cleared = co_await std::move(clearing);
  co_return to_json(cleared);
}

Task<Result<json::object>> preview_ticket(std::shared_ptr<PreviewService> previews, CacheLock& cache_lock,
                                          const AppDataResolver& app_data, std::string ticket) {
  ZOF_CO_TRY(std::filesystem::path cache_root, resolve_cache_root(app_data));
  co_await upkeep(cache_root);
  // Fails also while an exclusive request is merely waiting, not just when the lock is held. The
  // hold stays in the frame until the preview ends, which keeps cache clearing out.
  auto hold = cache_lock.try_lock_shared();
  if (!hold) co_return Error("Lookup is busy: a download is using the transfer cache.");
  std::optional<DirInUse> in_use = mark_ticket_dir(cache_root, ticket);
  auto previewing = previews->preview(std::move(ticket), cache_root);
  ZOF_CO_TRY(PreviewSummary summary, co_await std::move(previewing));
  co_return to_json(summary);
}

}  // namespace zof::app
