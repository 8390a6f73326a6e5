#include "app/download/engine.hpp"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "app/download/free_space.hpp"
#include "app/download/peer_calls.hpp"
#include "app/download/transfer_details.hpp"
#include "app/export/export_share.hpp"
#include "app/peer/completion_ping.hpp"
#include "app/peer/path_watch.hpp"
#include "app/download/store_exporter.hpp"
#include "base/diag.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "store/store.hpp"

namespace zof::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOffline =
    "The sender went offline. Your progress is saved; Resume when they're back to continue.";
constexpr std::string_view kStalled =
    "The transfer stalled: no data arrived after several retries. Your progress is saved; Resume to try again.";
constexpr std::string_view kReconnectTimeout =
    "Couldn't reach the sender (reconnect timed out). They may have gone offline; your progress is saved, so "
    "Resume to continue.";

// Files fetched at the same time, each on its own stream.
constexpr std::size_t kFilesAtOnce = 16;

// How one attempt ended.
enum class AttemptEnd {
  Succeeded,  // every file complete
  Failed,     // last_error says why; the next attempt may follow
  RunEnded,   // run_error says why; no further attempt
};

class DownloadRun {
 public:
  DownloadRun(asio::any_io_executor ex, DownloadRequest& request, const DownloadSettings& settings,
              TransferDetails& details)
      : req_(request), settings_(settings), d_(details), done_(details.files.size(), 0), path_watchers_(ex) {}

  // The path watchers end with their connections; at the end of the run
  // they are cancelled and awaited.
  Task<void> stop_path_watchers() {
    path_watchers_.cancel();
    auto joining = path_watchers_.join();
    (void)co_await std::move(joining);
  }

  // What is there already, and room for the rest.
  Task<Status> check_space() {
    std::uint64_t cached = present_sum();
    auto checking = run_blocking([this, cached]() -> Status {
      ZOF_CHECK(check_free_space(SpacePlace::SaveFolder, req_.save_dir, save_space_needed(d_.size),
                                 settings_.free_space));
      return check_free_space(SpacePlace::Cache, d_.ticket_dir, cache_space_needed(d_.size, cached),
                              settings_.free_space);
    });
    co_return co_await std::move(checking);
  }

  // The attempt loop. Ok when every file is complete in the store.
  Task<Status> fetch_all() {
    for (unsigned attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
      auto running = run_attempt(attempt);
      AttemptEnd end = co_await std::move(running);
      if (end == AttemptEnd::Succeeded) co_return Status{};
      if (end == AttemptEnd::RunEnded) co_return std::move(*run_error_);
      // A pause or cancel closed the endpoint under this attempt: another
      // one could not connect, and waiting for it only held up the answer
      // (two seconds after the first attempt).
      if (req_.control->read_stop_request() != StopRequest::None) break;
      if (attempt < kDownloadAttempts) {
        auto pausing = sleep_for(settings_.limits.retry_pause * attempt);
        co_await std::move(pausing);
      }
    }
    if (last_error_) co_return std::move(*last_error_);
    co_return Error("download failed");
  }

  bool from_cache() const { return from_cache_; }

  void post_progress() {
    std::uint64_t sum = 0;
    for (std::uint64_t v : done_) sum = sat_add(sum, v);
    req_.events.push(event::Progress{std::min(d_.size, sum), d_.size});
  }

 private:
  // Verified bytes of each file in the store, each capped at its size.
  std::uint64_t present_sum() {
    std::uint64_t sum = 0;
    for (const FileEntry& f : d_.files) sum = sat_add(sum, std::min(f.size, d_.store->presence(blake3::Hash{f.hash})));
    return sum;
  }

  // A file still to fetch: fewer bytes than its size, or a blob the store
  // does not hold complete (an empty file has no bytes to count, and a
  // sender's size may be wrong; the export needs the whole blob either way).
  bool is_missing(std::size_t i) const {
    return done_[i] < d_.files[i].size ||
           d_.store->info(blake3::Hash{d_.files[i].hash}).state != store::BlobState::Complete;
  }

  Task<AttemptEnd> run_attempt(unsigned attempt) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < d_.files.size(); ++i) {
      const FileEntry& f = d_.files[i];
      done_[i] = std::max(done_[i], std::min(f.size, d_.store->presence(blake3::Hash{f.hash})));
      sum = sat_add(sum, done_[i]);
    }
    if (attempt == 1 && sum >= d_.size) from_cache_ = true;
    post_progress();

    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < d_.files.size(); ++i) {
      if (is_missing(i)) missing.push_back(i);
    }
    if (missing.empty()) co_return AttemptEnd::Succeeded;

    if (attempt > 1) {
      d_.connection.close(0, "retry");
      auto connecting = connect_within(d_.endpoint, d_.sender, settings_.limits.reconnect);
      ConnectOutcome conn = co_await std::move(connecting);
      if (conn.timed_out) co_return end_run(Error(std::string(kReconnectTimeout)));
      if (!conn.ok()) co_return end_run(Error("Couldn't reach the sender", std::move(*conn.error)));
      d_.connection = std::move(conn.connection);
    }
    auto ex = co_await asio::this_coro::executor;
    path_watchers_.spawn(peer::report_path_changes(d_.connection.watch_path(), req_.events));

    // Each file costs at least a round trip, so a folder of many small files
    // is fetched several files at a time, each on its own stream of the one
    // connection. The workers share a strand: the run's bookkeeping is
    // touched by one of them at a time.
    auto shared = std::make_shared<WorkerShare>();
    TaskGroup workers(asio::make_strand(ex));
    const std::size_t count = std::min(kFilesAtOnce, missing.size());
    for (std::size_t w = 0; w < count; ++w) workers.spawn(fetch_worker(missing, shared));
    auto joining = workers.join();
    Status joined = co_await std::move(joining);
    // A worker that failed in an unforeseen way (an exception) ends the run:
    // its file is not complete, whatever the others managed.
    if (!joined.ok()) co_return end_run(Error("download failed", std::move(joined).error()));
    co_return shared->overall;
  }

  struct WorkerShare {
    std::size_t next = 0;  // index into `missing` of the next file to take
    bool stop = false;     // a file failed: take no more
    AttemptEnd overall = AttemptEnd::Succeeded;
  };

  // Takes files from `missing` until none is left or one fails.
  Task<void> fetch_worker(const std::vector<std::size_t>& missing, std::shared_ptr<WorkerShare> shared) {
    try {
      while (!shared->stop && shared->next < missing.size()) {
        const std::size_t i = missing[shared->next++];
        auto fetching = fetch_file(i);
        AttemptEnd end = co_await std::move(fetching);
        if (end == AttemptEnd::Succeeded) continue;
        shared->stop = true;
        if (end == AttemptEnd::RunEnded || shared->overall == AttemptEnd::Succeeded) shared->overall = end;
      }
    } catch (...) {
      shared->stop = true;  // the others take no more files; the group keeps the failure
      throw;
    }
  }

  Task<AttemptEnd> fetch_file(std::size_t i) {
    const FileEntry& f = d_.files[i];
    const std::uint64_t start = done_[i];
    auto ex = co_await asio::this_coro::executor;
    auto items = blobs::fetch(ex, d_.connection, d_.store, blake3::Hash{f.hash});
    FetchWait wait;
    wait.per_item = settings_.limits.stall;
    auto reading = read_fetch(items, wait, [&](std::uint64_t offset) {
      done_[i] = std::max(done_[i], std::min(f.size, sat_add(start, offset)));
#ifdef ZOF_TEST_HOOKS
      if (settings_.on_file_progress) settings_.on_file_progress(i, offset);
#endif
      post_progress();
    });
    FetchEnd end = co_await std::move(reading);
    switch (end.kind) {
      case FetchEndKind::Completed:
        done_[i] = f.size;
        co_return AttemptEnd::Succeeded;
      case FetchEndKind::EndedEarly:
        co_return fail(Error("download ended unexpectedly"));
      case FetchEndKind::TooLarge:  // no cap is set for file data
      case FetchEndKind::Failed: {
        Error failure("download failed: " + (end.error ? end.error->to_string() : std::string("unknown error")));
        if (req_.control->read_stop_request() == StopRequest::None && d_.connection.close_reason()) {
          auto probing = sender_reachable();
          if (!co_await std::move(probing)) co_return end_run(Error(std::string(kOffline)));
        }
        co_return fail(std::move(failure));
      }
      case FetchEndKind::TimedOut: {
        if (req_.control->read_stop_request() != StopRequest::None) co_return fail(Error(std::string(kStalled)));
        if (d_.connection.close_reason()) co_return end_run(Error(std::string(kOffline)));
        auto probing = sender_reachable();
        if (!co_await std::move(probing)) co_return end_run(Error(std::string(kOffline)));
        co_return fail(Error(std::string(kStalled)));
      }
    }
    co_return fail(Error("download failed"));
  }

  // A fresh connection to the ticket's address within the probe limit.
  Task<bool> sender_reachable() {
    auto connecting = connect_within(d_.endpoint, d_.sender, settings_.limits.probe);
    ConnectOutcome probe = co_await std::move(connecting);
    if (!probe.ok()) co_return false;
    probe.connection.close(0, "probe");
    co_return true;
  }

  AttemptEnd fail(Error e) {
    last_error_ = std::move(e);
    return AttemptEnd::Failed;
  }
  AttemptEnd end_run(Error e) {
    run_error_ = std::move(e);
    return AttemptEnd::RunEnded;
  }

  DownloadRequest& req_;
  const DownloadSettings& settings_;
  TransferDetails& d_;
  std::vector<std::uint64_t> done_;
  bool from_cache_ = false;
  std::optional<Error> last_error_;
  std::optional<Error> run_error_;
  TaskGroup path_watchers_;
};

// After the attempts failed: a cancel takes the fetched data with it, a
// failure of our own closes the endpoint, a pause leaves everything.
Task<void> after_failed_fetch(DownloadRequest& req, const DownloadSettings& settings, TransferDetails& d) {
  switch (req.control->read_stop_request()) {
    case StopRequest::Cancel: {
      d.connection = net::Connection();
      auto closing = d.store->shutdown_async();
      (void)co_await std::move(closing);
      d.store.reset();
      auto removing = run_blocking([dir = d.ticket_dir] {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return ec;
      });
      if (std::error_code ec = co_await std::move(removing)) {
        diagf("cancel cleanup of ", d.ticket_dir.string(), " failed: ", ec.message());
      }
      break;
    }
    case StopRequest::None: {
      auto closing = close_endpoint_within(d.endpoint, settings.limits.endpoint_close);
      co_await std::move(closing);
      break;
    }
    case StopRequest::Pause:
      break;
  }
}

Task<Result<DownloadOutcome>> download_with_lock(DownloadRequest& req, const DownloadSettings& settings) {
  auto fetching_details = fetch_transfer_details(req.ticket, req.cache_root, *req.control, settings.limits);
  ZOF_CO_TRY(TransferDetails d, co_await std::move(fetching_details));

  auto ex = co_await asio::this_coro::executor;
  DownloadRun run(ex, req, settings, d);
  auto checking = run.check_space();
  ZOF_CO_CHECK(co_await std::move(checking));

  auto fetching = run.fetch_all();
  Status fetched = co_await std::move(fetching);
  co_await run.stop_path_watchers();
  if (!fetched.ok()) {
    auto cleaning = after_failed_fetch(req, settings, d);
    co_await std::move(cleaning);
    co_return std::move(fetched).error();
  }

  req.events.push(event::Progress{d.size, d.size});
  d.connection = net::Connection();

  StoreExporter exporter(d.store);
  auto exporting = export_share(d, exporter, req.save_dir);
  ZOF_CO_TRY(std::string name, co_await std::move(exporting));

  auto closing_store = d.store->shutdown_async();
  if (Status closed = co_await std::move(closing_store); !closed.ok()) {
    diag("closing the transfer cache failed: " + closed.error().to_string());
  }

  // Best effort: its failures are not the download's (a time-out writes its own line).
  auto pinging = peer::send_completion_ping(d.endpoint, d.sender, d.root, settings.limits.ping);
  (void)co_await std::move(pinging);
  req.events.push(event::Finished{});

  auto closing = close_endpoint_within(d.endpoint, settings.limits.endpoint_close);
  co_await std::move(closing);
  co_return DownloadOutcome{std::move(name), run.from_cache()};
}

}  // namespace

Task<Result<DownloadOutcome>> run_download(DownloadRequest request, DownloadSettings settings) {
  if (request.cache_lock == nullptr || !request.control) co_return Error(std::string(kInternalStateError));
  auto locking = request.cache_lock->lock_exclusive();
  CacheLock::ExclusiveHold hold = co_await std::move(locking);
  auto running = download_with_lock(request, settings);
  co_return co_await std::move(running);
}

}  // namespace zof::app
