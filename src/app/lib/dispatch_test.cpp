/*
 * Drives the command surface from outside, through dispatch(), dispatch_json() and run_command(),
 * and compares answers as exact text. Most tests build a Fixture, which joins a runtime, a
 * context, fakes for sharing and downloading, and a temporary app data directory. Its call() sends
 * JSON text, blocks the test thread until the responder fires and returns the answer as a string.
 * The share fake and the channels are given one common Log, so its lines show whether a command
 * got as far as starting work. Latches hold a fake in mid-task where a test must observe a command
 * that is still running.
 */
#include "app/lib/dispatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/lib/run_command.hpp"
#include "app/transfer/test_doubles.hpp"

namespace zof::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AsyncLatch;
using testing::FakeEngine;
using testing::FakeShareService;
using testing::Log;
using testing::RecordingChannel;

// Channels are made from the string "chan"; anything else is not a channel.
EventChannelFactory channels_for(std::shared_ptr<Log> log) {
  // The lambda holds its own shared_ptr to the log, so a channel made late in a task still has a
  // live log to write to.
  return [log](const json::value& v) -> Result<std::shared_ptr<EventChannel>> {
    if (v != json::value("chan")) return Error("not a channel reference");
    return std::shared_ptr<EventChannel>(std::make_shared<RecordingChannel>(log));
  };
}

// Stands in for diagnostics that fail by exception rather than by an error value, to show that an
// exception inside a task still ends in an answer.
class ThrowingDiagnostics final : public DiagnosticsService {
 public:
  Task<Result<json::object>> run() override {
    throw std::runtime_error("probe exploded");
    // Never reached, but a co_return is what makes run() a coroutine. Without it the exception
    // would leave run() itself, before any Task existed to carry it.
    co_return json::object{};
  }
};

// One isolated context per instance. A test that needs untouched state builds a new Fixture
// instead of resetting an old one.
struct Fixture {
  // services() runs here while ctx is being initialised and reads shares and engine, which works
  // only because both are declared before ctx.
  Fixture() : ctx(rt, services()) {
    char tmpl[] = "/tmp/zof-dispatch-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The callback keeps a copy of the path, so it does not refer back to the fixture.
    ctx.app_data = [d = dir]() -> Result<fs::path> { return d; };
  }
  // The order matters: shares are finished while the runtime can still run their tasks, then the
  // runtime stops, and only then is the directory those tasks may use removed.
  ~Fixture() {
    testing::finish_shares(ctx.state, shares, 2);  // the fixture's and the context's
    rt.shutdown();
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    fs::remove_all(dir, ec);
  }
  // Replaces only sharing and downloads; the remaining services stay as default_app_services()
  // supplies them.
  AppServices services() {
    AppServices s = default_app_services();
    s.shares = shares;
    s.downloads = engine;
    return s;
  }
  // The answer as text: the JSON value, or "error: " and the message.
  std::string call(std::string_view command, std::string_view args_json) {
    // The promise sits behind a shared_ptr because std::function needs a copyable callable and
    // std::promise can only be moved. A second answer to the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    dispatch_json(ctx, command, args_json, channels_for(log), [promise](Answer a) { promise->set_value(std::move(a)); });
    // Waits without a limit, so a command that never answers hangs the test rather than failing
    // it.
    Answer a = answer.get();
    // A successful string keeps its JSON quotes, so a success reads "Not sharing." with quotes
    // while a failure starts with error: and has none.
    return a.ok ? json::serialize(a.value) : "error: " + a.message;
  }

  // Declaration order is construction order: the log feeds the fakes, the fakes and rt feed ctx.
  // Destruction runs in reverse, so ctx goes before the runtime it was given.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeShareService> shares = std::make_shared<FakeShareService>(log);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Runtime rt{4};
  AppContext ctx;
  fs::path dir;
};

// Builds the expected text for a refused argument. For send_file, path and "missing required key"
// it gives: error: invalid args `path` for command `send_file`: missing required key.
std::string arg_error(const char* command, const char* key, const char* problem) {
  return std::string("error: invalid args `") + key + "` for command `" + command + "`: " + problem;
}
// One text covers wrong types, null, negative numbers, fractions, exponents and overflow. Spelling
// counts as well as value: 1.0 and 1e2 are refused although both are whole numbers.
constexpr const char* kU32 = "expected an integer from 0 to 4294967295, without fraction or exponent";
constexpr const char* kU64 = "expected an integer from 0 to 18446744073709551615, without fraction or exponent";

// Fixes both the wording and the precedence of refusals. All five arguments are decoded first,
// then the ticket type is checked, then the download count. So type x with 100 downloads reports
// the type, while type x with 1.5 downloads reports maxDownloads, because 1.5 already fails to
// decode.
TEST(Dispatch, SendFileArgumentsAndChecks) {
  const std::string ok = R"({"ticket":"blobticket1","fingerprint":")" + std::string(64, 'a') + R"(","port":7823})";
  struct Case {
    std::string args;  // fields after "path"
    std::string answer;
  };
  // The limits are tested from both sides: 99 passes and 100 fails the range check, 4294967295
  // decodes but is out of range, and 4294967296 does not decode. For expiresSecs the largest
  // 64-bit value is accepted, one more is refused, and -0 counts as zero.
  const Case cases[] = {
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":0,"onEvent":"chan")", ok},
      {R"("ticketType":"full","maxDownloads":99,"expiresSecs":900,"onEvent":"chan","extra":[1,2])", ok},
      {R"("ticketType":"ID","maxDownloads":1,"expiresSecs":0,"onEvent":"chan")",
       "error: unknown ticket type 'ID' (use 'id' or 'full')"},
      {R"("ticketType":" id","maxDownloads":1,"expiresSecs":0,"onEvent":"chan")",
       "error: unknown ticket type ' id' (use 'id' or 'full')"},
      {R"("ticketType":"id","maxDownloads":0,"expiresSecs":0,"onEvent":"chan")",
       "error: downloads must be between 1 and 99"},
      {R"("ticketType":"id","maxDownloads":100,"expiresSecs":0,"onEvent":"chan")",
       "error: downloads must be between 1 and 99"},
      {R"("ticketType":"id","maxDownloads":4294967295,"expiresSecs":0,"onEvent":"chan")",
       "error: downloads must be between 1 and 99"},
      {R"("ticketType":"x","maxDownloads":100,"expiresSecs":0,"onEvent":"chan")",
       "error: unknown ticket type 'x' (use 'id' or 'full')"},
      {R"("ticketType":"x","maxDownloads":1.5,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":1.0,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":-1,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":1e2,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":4294967296,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":"5","expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":null,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "maxDownloads", kU32)},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":18446744073709551615,"onEvent":"chan")", ok},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":18446744073709551616,"onEvent":"chan")",
       arg_error("send_file", "expiresSecs", kU64)},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":-0,"onEvent":"chan")", ok},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":1E3,"onEvent":"chan")",
       arg_error("send_file", "expiresSecs", kU64)},
      {R"("ticketType":5,"maxDownloads":1,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "ticketType", "expected a string")},
      // The first failing key is the one reported.
      {R"("maxDownloads":-1,"expiresSecs":0,"onEvent":"chan")",
       arg_error("send_file", "ticketType", "missing required key")},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":0.5)", arg_error("send_file", "expiresSecs", kU64)},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":0)", arg_error("send_file", "onEvent", "missing required key")},
      {R"("ticketType":"id","maxDownloads":1,"expiresSecs":0,"onEvent":7)",
       arg_error("send_file", "onEvent", "not a channel reference")},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so a share accepted in one case cannot affect the log or the
    // sharing state seen by the next.
    Fixture f;
    EXPECT_EQ(f.call("send_file", R"({"path":"/x",)" + c.args + "}"), c.answer) << c.args;
    bool prepared = !f.log->lines().empty();
    EXPECT_EQ(prepared, c.answer == ok) << c.args;  // a refused call touches no state
    if (!prepared) {
      // An empty log shows that the service was not asked; this answer shows that no share was
      // left registered either.
      EXPECT_EQ(f.call("stop_sharing", "{}"), R"("Not sharing.")") << c.args;
    }
  }
  Fixture f;
  // Several keys are missing here, but path is read first and is the one named.
  EXPECT_EQ(f.call("send_file", R"({"ticketType":"id"})"), arg_error("send_file", "path", "missing required key"));
  // Valid JSON that is not an object is refused before any key is looked up, so the message names
  // no key.
  EXPECT_EQ(f.call("send_file", "[1]"), "error: invalid args for command `send_file`: expected one JSON object");
}

// Shows what each command says when there is nothing to act on. Stopping, pausing or cancelling
// nothing is a success with a message, whereas opening or revealing nothing is a failure.
TEST(Dispatch, UnknownNamesAndIdleAnswers) {
  Fixture f;
  // Near misses for an exact match: an extra letter, another case, a trailing space, the empty
  // name and a bare prefix.
  for (const char* name : {"send_files", "Send_file", "send_file ", "", "stop"}) {
    EXPECT_EQ(f.call(name, "{}"), "error: command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(f.log->lines().empty());
  EXPECT_EQ(f.call("stop_sharing", "{}"), R"("Not sharing.")");
  // Keys that a command does not read are ignored, not refused.
  EXPECT_EQ(f.call("pause_receive", R"({"ignored":1})"), R"("No download running.")");
  EXPECT_EQ(f.call("cancel_receive", "{}"), R"("No download running.")");
  EXPECT_EQ(f.call("get_cache_info", "{}"), R"({"bytes":0,"caches":0})");
  EXPECT_EQ(f.call("clear_cache", "{}"), R"({"freedBytes":0,"removed":0})");
  EXPECT_EQ(f.call("open_received", "{}"), "error: Nothing received yet in this session.");
  EXPECT_EQ(f.call("reveal_received", "{}"), "error: Nothing received yet in this session.");
  EXPECT_EQ(f.call("take_pending_tickets", "{}"), "[]");
  EXPECT_EQ(f.call("inspect_ticket", R"({"ticket":"blobnotaticket"})"),
            "error: That doesn't look like a zof ticket. Check for missing characters.");
  EXPECT_EQ(f.call("inspect_ticket", R"({"ticket":7})"), arg_error("inspect_ticket", "ticket", "expected a string"));
  EXPECT_EQ(f.call("decode_qr_ticket", R"({"path":"/nonexistent.png"})"),
            "error: Couldn't read that image (PNG, JPEG, or GIF).");
  EXPECT_EQ(f.call("decode_qr_ticket", "{}"), arg_error("decode_qr_ticket", "path", "missing required key"));
}

TEST(Dispatch, PendingTicketsFromDeepLinks) {
  Fixture f;
  std::vector<Url> links = {*Url::parse("zof://receive?ticket=blobone"), *Url::parse("zof://receive?ticket=blobtwo")};
  // Fills the same queue in the context that take_pending_tickets reads, so link handling and the
  // command are tested together.
  handle_deep_links(links, f.ctx.pending_tickets, f.ctx.event_sink);
  EXPECT_EQ(f.call("take_pending_tickets", "{}"), R"(["blobone","blobtwo"])");
  // Taking the tickets empties the queue, so no ticket is delivered twice.
  EXPECT_EQ(f.call("take_pending_tickets", "{}"), "[]");
}

// Uses a context built without a services argument instead of the Fixture, whose fakes would
// answer for sharing and downloads.
TEST(Dispatch, WorkNotInThisBuildSaysSo) {
  Runtime rt(2);
  AppContext ctx(rt);
  char tmpl[] = "/tmp/zof-dispatch-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ctx.app_data = [dir]() -> Result<fs::path> { return dir; };
  auto channels = channels_for(std::make_shared<Log>());
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"send_file", R"({"path":"/x","ticketType":"id","maxDownloads":1,"expiresSecs":0,"onEvent":"chan"})",
       "sharing is not available in this build"},
      {"preview_ticket", R"({"ticket":"blobx"})", "previews are not available in this build"},
      {"receive_file", R"({"ticket":"blobx","saveDir":"/tmp/x","onEvent":"chan"})",
       "downloads are not available in this build"},
      {"get_diagnostics", "{}", "diagnostics are not available in this build"},
  };
  for (const Case& c : cases) {
    // Passes an already parsed object, so this path skips the text parsing of dispatch_json. The
    // temporary lives until run_command returns with the answer.
    Answer a = run_command(ctx, c.command, json::parse(c.args).as_object(), channels);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.message, c.message) << c.command;
  }
  rt.shutdown();
  fs::remove_all(dir);
}

// Compares thread ids to show where each kind of command answers, then checks that a throwing task
// is answered too.
TEST(Dispatch, CallThreadAndTaskCommandsAnswerWhereTheyRun) {
  Fixture f;
  std::thread::id answered_on;
  bool answered = false;
  // Capturing locals by reference is sound only because this command answers before dispatch
  // returns. The empty arguments and the empty factory suffice since the handler reads neither.
  dispatch(f.ctx, "take_pending_tickets", {}, {}, [&](Answer) {
    answered_on = std::this_thread::get_id();
    answered = true;
  });
  EXPECT_TRUE(answered);  // before dispatch returned
  EXPECT_EQ(answered_on, std::this_thread::get_id());

  auto latch = std::make_shared<AsyncLatch>();
  // Holds the share before its result, so the task cannot finish before the test has seen dispatch
  // return.
  f.shares->before_result = [latch]() -> Task<void> { co_await latch->wait(); };
  auto done = std::make_shared<std::promise<std::thread::id>>();
  // The parsed arguments are a temporary that dies at the end of this statement, while the task is
  // still waiting on the latch.
  dispatch(f.ctx, "send_file",
           json::parse(R"({"path":"/x","ticketType":"id","maxDownloads":1,"expiresSecs":0,"onEvent":"chan"})").as_object(),
           channels_for(f.log), [done](Answer) { done->set_value(std::this_thread::get_id()); });
  // dispatch returned while the task still runs.
  ASSERT_TRUE(f.log->wait_for_line("prepare 1 /x id"));
  latch->open();
  EXPECT_NE(done->get_future().get(), std::this_thread::get_id());

  // The handler looks the service up in the context on each call, so swapping it here takes effect
  // for the next command.
  f.ctx.services.diagnostics = std::make_shared<ThrowingDiagnostics>();
  EXPECT_EQ(f.call("get_diagnostics", "{}"), "error: command get_diagnostics failed: probe exploded");
}

TEST(Dispatch, TwoDownloadsAtOnceAndMissingSaveDir) {
  Fixture f;
  auto latch = std::make_shared<AsyncLatch>();
  // Atomic because the engine body runs on runtime threads while the test thread reads the count.
  std::atomic<int> runs{0};
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // closure stored in the engine has to outlive each run it starts.
  f.engine->behaviour = [&runs, latch, log = f.log](DownloadRequest) -> Task<Result<DownloadOutcome>> {
    ++runs;
    log->add("engine started");
    co_await latch->wait();
    co_return DownloadOutcome{"a.txt", false};
  };
  EXPECT_EQ(f.call("receive_file", R"({"ticket":"blobx","onEvent":"chan"})"),
            arg_error("receive_file", "saveDir", "missing required key"));
  // The missing argument was refused before the download began, so the gate that admits one
  // download at a time is still free.
  EXPECT_FALSE(f.ctx.state.download_gate.is_taken());

  const char* args = R"({"ticket":"blobx","saveDir":"/tmp/zof-dispatch-save","onEvent":"chan"})";
  // Needs a thread of its own, because call() blocks until the download ends and the latch is
  // still closed.
  auto first = std::async(std::launch::async, [&] { return f.call("receive_file", args); });
  // Without this wait the second call could win the race and become the running download.
  ASSERT_TRUE(f.log->wait_for_line("engine started"));
  EXPECT_EQ(f.call("receive_file", args), "error: A download is already running.");
  EXPECT_EQ(f.call("clear_cache", "{}"),
            "error: A download is running; pause or cancel it before clearing the cache.");
  latch->open();
  EXPECT_EQ(first.get(), R"({"name":"a.txt","fromCache":false})");
  // The count stays at one, so the refused second call never reached the engine.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zof::app
