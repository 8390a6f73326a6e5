/*
 * Drives the download commands on a four-thread runtime, with a fake engine whose behaviour the
 * tests set as a lambda. DownloadFixture owns the state, cache lock, log and task group. Its _now
 * helpers run a command to the end and return its answer as text, while spawn_future leaves one
 * running so that a test can act in between. Log lines and latches fix the order: a test waits for
 * "engine started" before it stops a download, and opens a latch to let the engine go on.
 */
#include "app/transfer/download_frames.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <sodium.h>

#include "app/cache/cache.hpp"
#include "app/cache/in_use.hpp"
#include "app/ticket/ticket.hpp"
#include "app/transfer/test_doubles.hpp"

namespace zof::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AsyncLatch;
using testing::FakeEndpoint;
using testing::FakeEngine;
using testing::Log;
using testing::RecordingChannel;
using testing::run_on;
using testing::spawn_future;

using testkit::TempDir;

std::string text_of(const Result<json::object>& r) { return r.ok() ? json::serialize(*r) : r.error().to_string(); }
// The prefix keeps a failure apart from a success answer, which is plain text here as well.
std::string text_of(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().to_string(); }

struct DownloadFixture {
  DownloadFixture() {
    // The commands derive the cache root from this folder: appdata/blobs under the temporary
    // directory.
    app_data = [dir = tmp.path()]() -> Result<fs::path> { return dir / "appdata"; };
  }
  Task<Result<json::object>> receive() {
    return receive_file(tasks, state, engine, cache_lock, app_data, ReceiveArgs{"blobticket", (tmp.path() / "save").string()},
                        std::make_shared<RecordingChannel>(log));
  }
  std::string receive_now() { return text_of(run_on(rt, receive())); }
  std::string stop_now(StopRequest kind, std::chrono::milliseconds limit = 5000ms) {
    return text_of(run_on(rt, stop_download(state, kind, limit)));
  }
  std::string clear_now() { return text_of(run_on(rt, clear_cache(state, cache_lock, app_data))); }

  // Members are destroyed in reverse order, so the task group and the runtime go before the state,
  // lock and engine that their coroutines refer to. Keep rt and tasks last.
  TempDir tmp;
  AppDataResolver app_data;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  AppState state;
  CacheLock cache_lock;
  Runtime rt{4};
  TaskGroup tasks{rt.executor()};
};

TEST(ReceiveFile, SuccessForwardsEventsAndRecordsTheReceivedItem) {
  DownloadFixture f;
  bool saw_control = false;
  fs::path seen_cache_root;
  f.engine->behaviour = [&](DownloadRequest r) -> Task<Result<DownloadOutcome>> {
    // Checks that the engine was given the very control that a stop would find in the slot.
    saw_control = **f.state.download.lock() == r.control;
    seen_cache_root = r.cache_root;
    r.events.push(event::Progress{10, 20});
    r.events.push(event::Path{"relayed"});
    r.events.push(event::Finished{});
    co_return DownloadOutcome{"report (1).pdf", true};
  };
  EXPECT_EQ(f.receive_now(), R"({"name":"report (1).pdf","fromCache":true})");
  EXPECT_TRUE(saw_control);
  EXPECT_EQ(seen_cache_root, f.tmp.path() / "appdata" / "blobs");
  EXPECT_EQ(**f.state.last_received.lock(), f.tmp.path() / "save" / "report (1).pdf");
  EXPECT_FALSE(**f.state.download.lock());
  // The forwarder is a task of its own and may still be posting when receive_file has answered, so
  // the test waits for all three lines.
  ASSERT_TRUE(f.log->wait_until([](const auto& ls) { return ls.size() == 3; }));
  EXPECT_EQ(f.log->lines(), (std::vector<std::string>{R"(post {"event":"Progress","data":{"done":10,"total":20}})",
                                                       R"(post {"event":"Path","data":{"path":"relayed"}})",
                                                       R"(post {"event":"Finished"})"}));
}

TEST(ReceiveFile, FailuresMapToTheirMessages) {
  struct Case {
    const char* name;
    StopRequest stop;
    bool throws;
    const char* answer;
  };
  const Case cases[] = {
      {"engine error", StopRequest::None, false, "download failed: connection lost"},
      {"after a pause", StopRequest::Pause, false, "Download paused."},
      {"after a cancel", StopRequest::Cancel, false, "Download cancelled."},
      {"task aborted", StopRequest::None, true, "download task failed: engine crashed"},
  };
  for (const Case& c : cases) {
    DownloadFixture f;
    // Each case writes its stop request straight into the control, without stop_download, so that
    // only the mapping from failure to answer is under test.
    f.engine->behaviour = [&](DownloadRequest r) -> Task<Result<DownloadOutcome>> {
      **r.control->stop_request.lock() = c.stop;
      // An exception leaves EngineEnd without a result, which is why this answer starts with
      // "download task failed: " and the engine's own error does not.
      if (c.throws) throw std::runtime_error("engine crashed");
      // The outer message and its cause are joined in the answer: "download failed" and
      // "connection lost" give "download failed: connection lost".
      co_return Error("download failed", Error("connection lost"));
    };
    EXPECT_EQ(f.receive_now(), c.answer) << c.name;
    EXPECT_FALSE(**f.state.last_received.lock()) << c.name;
    EXPECT_FALSE(f.state.download_gate.is_taken()) << c.name;
  }
}

TEST(ReceiveFile, StateAndAppDataFailuresReleaseTheGate) {
  DownloadFixture f;
  f.engine->behaviour = [](DownloadRequest) -> Task<Result<DownloadOutcome>> { co_return DownloadOutcome{"x", false}; };
  f.app_data = []() -> Result<fs::path> { return Error("HOME is not set"); };
  EXPECT_EQ(f.receive_now(), "cannot locate app data: HOME is not set");
  // The same answer again shows that the gate was released; a permit left behind would give "A
  // download is already running.".
  EXPECT_EQ(f.receive_now(), "cannot locate app data: HOME is not set");
  f.app_data = [dir = f.tmp.path()]() -> Result<fs::path> { return dir; };
  // Locking last_received fails from here on, so the engine still succeeds and the command fails
  // only when it records the item.
  f.state.last_received.lock()->abandon();
  EXPECT_EQ(f.receive_now(), "internal state error");
  // With this lock broken too, receive_file fails before the engine starts, when it publishes the
  // control. Stopping and clearing need the same slot and fail as well.
  f.state.download.lock()->abandon();
  EXPECT_EQ(f.receive_now(), "internal state error");
  EXPECT_FALSE(f.state.download_gate.is_taken());
  EXPECT_EQ(f.stop_now(StopRequest::Pause), "error: internal state error");
  EXPECT_EQ(f.clear_now(), "internal state error");
}

// An engine that registers its endpoint, fails once the endpoint is closed,
// and then takes until `finish` opens to end.
void closing_engine(DownloadFixture& f, std::shared_ptr<FakeEndpoint> endpoint, std::shared_ptr<AsyncLatch> finish) {
  f.engine->behaviour = [&f, endpoint, finish](DownloadRequest r) -> Task<Result<DownloadOutcome>> {
    Status stored = r.control->store_endpoint(endpoint);
    f.log->add("engine started");
    if (!stored.ok()) co_return std::move(stored).error();
    // Ends when stop_download closes the endpoint. The wait on finish then keeps the task alive,
    // and with it the gate, for as long as the test wants.
    co_await endpoint->closed_latch->wait();
    co_await finish->wait();
    co_return Error("download failed: endpoint closed");
  };
}

TEST(ReceiveFile, PauseTwiceWhileThePausedTaskIsStillEnding) {
  DownloadFixture f;
  auto endpoint = std::make_shared<FakeEndpoint>();
  auto finish = std::make_shared<AsyncLatch>();
  closing_engine(f, endpoint, finish);
  auto first = spawn_future(f.rt, f.receive());
  ASSERT_TRUE(f.log->wait_for_line("engine started"));

  EXPECT_EQ(f.receive_now(), "A download is already running.");
  EXPECT_EQ(f.stop_now(StopRequest::Pause), "Download paused.");
  EXPECT_TRUE(endpoint->closed_latch->is_open());
  // The first stop took the control out of the slot, so later ones find nothing although the task
  // is still alive.
  EXPECT_EQ(f.stop_now(StopRequest::Pause), "No download running.");
  EXPECT_EQ(f.stop_now(StopRequest::Cancel), "No download running.");
  // The paused task has not ended yet: it still holds the gate.
  EXPECT_EQ(f.receive_now(), "A download is already running.");
  EXPECT_EQ(f.clear_now(), "A download is running; pause or cancel it before clearing the cache.");
  finish->open();
  // The cancel found no control to write its request to, so the first stop decides the answer.
  EXPECT_EQ(text_of(*first.get()), "Download paused.");

  // Replaced only after the first run is over, because a coroutine lambda uses the captures of the
  // lambda object it was called on for as long as it runs.
  f.engine->behaviour = [](DownloadRequest) -> Task<Result<DownloadOutcome>> {
    co_return DownloadOutcome{"again.bin", false};
  };
  EXPECT_EQ(f.receive_now(), R"({"name":"again.bin","fromCache":false})");
}

TEST(ReceiveFile, CancelWhileConnectingClosesTheEndpointWithinTheLimit) {
  struct Case {
    const char* name;
    bool close_hangs;
  };
  for (const Case& c : {Case{"close completes", false}, Case{"close hangs past the limit", true}}) {
    DownloadFixture f;
    // A latch that stays shut makes the close outlast the limit; without one the close completes.
    auto hold = c.close_hangs ? std::make_shared<AsyncLatch>() : nullptr;
    auto endpoint = std::make_shared<FakeEndpoint>(hold);
    auto finish = std::make_shared<AsyncLatch>();
    finish->open();
    f.engine->behaviour = [&f, endpoint](DownloadRequest r) -> Task<Result<DownloadOutcome>> {
      Status stored = r.control->store_endpoint(endpoint);
      f.log->add("engine started");
      if (!stored.ok()) co_return std::move(stored).error();
      // Connecting: fails once the endpoint is being closed.
      while (!endpoint->close_started) co_await sleep_for(2ms);
      // This text must not reach the answer: the recorded cancel takes its place.
      co_return Error("Couldn't reach the sender.");
    };
    auto running = spawn_future(f.rt, f.receive());
    ASSERT_TRUE(f.log->wait_for_line("engine started")) << c.name;
    // With 50 ms the hanging case does not sit out the fixture's default of 5000 ms. The answer is
    // the same whether or not the close got done.
    EXPECT_EQ(f.stop_now(StopRequest::Cancel, 50ms), "Download cancelled.") << c.name;
    EXPECT_TRUE(endpoint->close_started) << c.name;
    // Open only if the close ran to its end: true for the first case, false for the hanging one.
    EXPECT_EQ(endpoint->closed_latch->is_open(), !c.close_hangs) << c.name;
    EXPECT_EQ(text_of(*running.get()), "Download cancelled.") << c.name;
    if (hold) hold->open();
  }
}

TEST(ReceiveFile, StopBeforeTheEndpointIsStoredAndSuccessOverALatePause) {
  {
    DownloadFixture f;
    auto go = std::make_shared<AsyncLatch>();
    f.engine->behaviour = [&f, go](DownloadRequest r) -> Task<Result<DownloadOutcome>> {
      f.log->add("engine started");
      // Holds the engine back until the cancel has been answered, so the endpoint arrives too late
      // for stop_download to close it.
      co_await go->wait();
      // store_endpoint fails because the request is already recorded, and receive_file maps that
      // failure to the cancelled answer.
      co_return r.control->store_endpoint(std::make_shared<FakeEndpoint>()).error();
    };
    auto running = spawn_future(f.rt, f.receive());
    ASSERT_TRUE(f.log->wait_for_line("engine started"));
    EXPECT_EQ(f.stop_now(StopRequest::Cancel), "Download cancelled.");
    go->open();
    EXPECT_EQ(text_of(*running.get()), "Download cancelled.");
  }
  {
    DownloadFixture f;
    auto go = std::make_shared<AsyncLatch>();
    f.engine->behaviour = [&f, go](DownloadRequest) -> Task<Result<DownloadOutcome>> {
      f.log->add("engine started");
      co_await go->wait();
      co_return DownloadOutcome{"photo.jpg", false};
    };
    auto running = spawn_future(f.rt, f.receive());
    ASSERT_TRUE(f.log->wait_for_line("engine started"));
    // No endpoint is stored, so there is nothing to close and the stop answers without ending the
    // engine, which then goes on to succeed.
    EXPECT_EQ(f.stop_now(StopRequest::Pause), "Download paused.");
    go->open();
    EXPECT_EQ(text_of(*running.get()), R"({"name":"photo.jpg","fromCache":false})");
    EXPECT_EQ(**f.state.last_received.lock(), f.tmp.path() / "save" / "photo.jpg");
  }
}

TEST(ReceiveFile, TheTicketDirectorySurvivesOtherUpkeepWhileTheDownloadRuns) {
  DownloadFixture f;
  // sodium_init returns 0 the first time and 1 when the library is already set up; only a negative
  // value is a failure.
  ASSERT_GE(sodium_init(), 0);
  ticket::Ticket t;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Only the public key goes into the ticket; sk is there because the call has to write the secret
  // key somewhere.
  crypto_sign_keypair(t.endpoint_id.data(), sk);
  t.hash.fill(0xab);
  const std::string ticket_text = ticket::format_ticket(t);
  // The same name that mark_ticket_dir builds: the prefix and the hash in hex, here "ab" repeated.
  fs::path ticket_dir = f.tmp.path() / "appdata" / "blobs" / ("ticket-" + to_hex(t.hash));
  auto go = std::make_shared<AsyncLatch>();
  f.engine->behaviour = [&f, go, ticket_dir](DownloadRequest) -> Task<Result<DownloadOutcome>> {
    // A long download: its directory is large and was last modified days ago.
    fs::create_directories(ticket_dir);
    std::ofstream(ticket_dir / "data").close();
    // Sets the length to 3 GiB (3 * 2^30 = 3221225472 bytes) without writing that much data.
    fs::resize_file(ticket_dir / "data", 3ull << 30);
    // Done last, because creating the file updates the directory's modification time. 24 * 8 hours
    // puts it 8 days back.
    fs::last_write_time(ticket_dir, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    f.log->add("engine started");
    co_await go->wait();
    co_return DownloadOutcome{"big.iso", false};
  };
  // Calls receive_file directly, since receive() sends a fixed ticket text and this test needs the
  // one whose directory it watches.
  auto running = spawn_future(f.rt, receive_file(f.tasks, f.state, f.engine, f.cache_lock, f.app_data,
                                                  ReceiveArgs{ticket_text, (f.tmp.path() / "save").string()},
                                                  std::make_shared<RecordingChannel>(f.log)));
  ASSERT_TRUE(f.log->wait_for_line("engine started"));
  EXPECT_TRUE(dir_in_use(ticket_dir));
  run_cache_upkeep(ticket_dir.parent_path());  // a preview's upkeep, meanwhile
  EXPECT_TRUE(fs::exists(ticket_dir / "data"));
  go->open();
  EXPECT_EQ(text_of(*running.get()), R"({"name":"big.iso","fromCache":false})");
  EXPECT_FALSE(dir_in_use(ticket_dir));
  // The same upkeep that spared the directory above now deletes it, which shows that the in-use
  // mark, and not its size or age, had kept it.
  run_cache_upkeep(ticket_dir.parent_path());
  EXPECT_FALSE(fs::exists(ticket_dir));
}

void make_entry(const fs::path& dir, std::size_t bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / "data", std::ios::binary) << std::string(bytes, 'x');
}

TEST(ClearCache, RemovesEntriesAndWaitsForPreviews) {
  DownloadFixture f;
  fs::path root = f.tmp.path() / "appdata" / "blobs";
  EXPECT_EQ(f.clear_now(), R"({"freedBytes":0,"removed":0})");
  make_entry(root / "ticket-a", 100);
  make_entry(root / "ticket-b", 23);
  // Lacks the "ticket-" prefix, so it is neither removed nor counted: the answer below is 100 + 23
  // = 123 bytes in 2 entries.
  make_entry(root / "other", 5);

  // Has the effect of a preview in progress: clear_cache gets past the gate but then waits for its
  // exclusive hold until this one is reset.
  auto preview = f.cache_lock.try_lock_shared();
  ASSERT_TRUE(preview);
  auto clearing = spawn_future(f.rt, clear_cache(f.state, f.cache_lock, f.app_data));
  EXPECT_EQ(clearing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(root / "ticket-a"));
  preview.reset();
  EXPECT_EQ(text_of(*clearing.get()), R"({"freedBytes":123,"removed":2})");
  EXPECT_FALSE(fs::exists(root / "ticket-a"));
  EXPECT_TRUE(fs::exists(root / "other"));
}

class SummaryPreview final : public PreviewService {
 public:
  Task<Result<PreviewSummary>> preview(std::string ticket, fs::path cache_root) override {
    // Puts its arguments into the name, so the answer shows which ticket and cache root
    // preview_ticket passed on.
    co_return PreviewSummary{ticket + " @ " + cache_root.filename().string(), 42, 3};
  }
};

TEST(PreviewTicket, BusyWhileADownloadHoldsTheCache) {
  DownloadFixture f;
  auto previews = std::make_shared<SummaryPreview>();
  auto preview_now = [&] { return text_of(run_on(f.rt, preview_ticket(previews, f.cache_lock, f.app_data, "blobt"))); };
  EXPECT_EQ(preview_now(), R"({"name":"blobt @ blobs","size":42,"files":3})");
  {
    // receive_file leaves the locking to the engine, so the test takes the exclusive hold itself.
    auto download = f.cache_lock.try_lock_exclusive();
    ASSERT_TRUE(download);
    EXPECT_EQ(preview_now(), "Lookup is busy: a download is using the transfer cache.");
  }
  // The cache root is resolved before the lock is tried, so this failure does not depend on who
  // holds the cache.
  f.app_data = []() -> Result<fs::path> { return Error("no folder"); };
  EXPECT_EQ(preview_now(), "cannot locate app data: no folder");
}

}  // namespace
}  // namespace zof::app
