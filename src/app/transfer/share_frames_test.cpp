/*
 * Tests the share state handling with a fake share service, a recording channel and a hand-driven
 * timer. The watchdog tests put an Active share into the slot themselves and push events into the
 * queue; the frame tests call send_file and stop_sharing and let the fake prepare the share.
 * Posts, preparations and teardowns all land in one log, so comparing its lines checks their order
 * across the parts. Work runs on other threads, so the tests wait for a log line, a timer wait or
 * a future before they look at the state.
 */
#include "app/transfer/share_frames.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/transfer/test_doubles.hpp"

namespace zof::app {
namespace {

using namespace std::chrono_literals;
using testing::AsyncLatch;
using testing::FakeShare;
using testing::FakeShareService;
using testing::Log;
using testing::ManualLifetimeTimer;
using testing::RecordingChannel;
using testing::run_on;

const std::string kDelivered = R"(post {"event":"Delivered"})";
const std::string kExpired = R"(post {"event":"Expired"})";
const std::string kSending1 = R"(post {"event":"Sending","data":{"receivers":1}})";
const std::string kPath = R"(post {"event":"Path","data":{"path":"direct"}})";

// Takes the share lock for the length of the call, so the answer is a snapshot. Call it with the
// lock free; a broken lock is reported as a name of its own.
std::string slot_name(AppState& state) {
  auto slot = state.share.lock();
  if (!slot.ok()) return "broken";
  if (std::holds_alternative<ShareIdle>(**slot)) return "idle";
  if (auto* s = std::get_if<ShareStarting>(&**slot)) return s->cancel ? "starting (cancel)" : "starting";
  return "active";
}

// Dereferences the lock result without a check, so it is only for tests whose counter lock is
// intact.
std::uint32_t completed(AppState& state) { return **state.completed_downloads.lock(); }

// A watchdog over a share that is already Active, fed by the test.
struct WatchdogFixture {
  // The inner block releases the share lock before the watchdog is spawned, as the watchdog takes
  // the same lock when it ends the share.
  explicit WatchdogFixture(ShareLimits limits, bool channel_accepts = true) {
    {
      auto slot = state.share.lock();
      auto share = std::make_unique<FakeShare>();
      share->id = 1;
      **slot = ShareActive{ShareHandle(std::move(share))};
    }
    auto [tx, rx] = make_queue<TransferEvent>();
    events = std::move(tx);
    ended = asio::co_spawn(rt.executor(),
                           share_watchdog(state, shares, std::make_shared<RecordingChannel>(log, channel_accepts),
                                          std::move(rx), limits, timer),
                           asio::use_future);
  }
  // The wait is bounded so that a watchdog that never ends fails the test instead of hanging it.
  bool ended_soon() { return ended.wait_for(20s) == std::future_status::ready; }
  ~WatchdogFixture() {
    // Dropping the sender closes the queue, which lets a watchdog still waiting for events finish.
    events.reset();
    testing::finish_shares(state, shares, 1);
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeShareService> shares = std::make_shared<FakeShareService>(log);
  std::shared_ptr<ManualLifetimeTimer> timer = std::make_shared<ManualLifetimeTimer>();
  AppState state;
  EventSender events;
  std::future<void> ended;
  Runtime rt{2};  // last: stops before the state it works on goes away
};

// The first delivery already meets a limit of 1, so the teardown line must stand between the
// Sending and Delivered posts.
TEST(ShareWatchdog, DownloadLimitEndsTheShareBeforeTheDeliveredEventIsPosted) {
  WatchdogFixture f(ShareLimits{1, 1h});
  f.events.push(event::Sending{1});
  f.events.push(event::Delivered{});
  ASSERT_TRUE(f.log->wait_for_line(kDelivered));
  // The watchdog does not return after reaching the limit; it goes on relaying until the queue is
  // closed and drained.
  f.events.reset();  // the share's senders are gone: the watchdog ends
  ASSERT_TRUE(f.ended_soon());
  EXPECT_EQ(f.log->lines(), (std::vector<std::string>{kSending1, "teardown 1", kDelivered}));
  EXPECT_EQ(slot_name(f.state), "idle");
  EXPECT_EQ(completed(f.state), 1u);
}

// Each case sets the counter by hand, sends some deliveries and checks at which of them the
// teardown happens. In the first case the limit is 2, so the log reads Delivered, teardown 1,
// Delivered. In the third the counter starts at 4294967295 and stays there, which is above 99, so
// the first delivery ends the share.
TEST(ShareWatchdog, DeliveriesCountUpToTheLimitAndSaturate) {
  struct Case {
    const char* name;
    std::uint32_t max_downloads;
    std::uint32_t counter_before;
    bool break_counter;
    int deliveries;
    int deliveries_before_teardown;  // 0: no teardown
    std::uint32_t counter_after;
  };
  const Case cases[] = {
      {"limit 2 needs two", 2, 0, false, 2, 2, 2},
      {"limit 3 not reached by two", 3, 0, false, 2, 0, 2},
      {"counter stays at its maximum", 99, 0xffffffffu, false, 1, 1, 0xffffffffu},
      {"a broken counter counts as reached", 99, 0, true, 1, 1, 0},
  };
  for (const Case& c : cases) {
    WatchdogFixture f(ShareLimits{c.max_downloads, std::nullopt});
    {
      auto counter = f.state.completed_downloads.lock();
      **counter = c.counter_before;
      // Abandoning the guard breaks the counter lock, so count_delivery fails to lock it and
      // reports the limit as reached, although 99 is far off.
      if (c.break_counter) counter->abandon();
    }
    for (int i = 1; i <= c.deliveries; ++i) {
      f.events.push(event::Delivered{});
      // Waiting for the i-th post before the next push keeps the deliveries in step with the log.
      ASSERT_TRUE(f.log->wait_until([&](const auto& ls) {
        return std::count(ls.begin(), ls.end(), kDelivered) == i;
      })) << c.name;
    }
    f.events.reset();
    ASSERT_TRUE(f.ended_soon()) << c.name;
    std::vector<std::string> want;
    for (int i = 1; i <= c.deliveries; ++i) {
      // The teardown is expected just before the post of the delivery that reached the limit; 0
      // never equals i, so those cases expect none.
      if (i == c.deliveries_before_teardown) want.push_back("teardown 1");
      want.push_back(kDelivered);
    }
    EXPECT_EQ(f.log->lines(), want) << c.name;
    // A broken counter cannot be locked to read it back, so that case checks only the log and the
    // slot.
    if (!c.break_counter) {
      EXPECT_EQ(completed(f.state), c.counter_after) << c.name;
    }
    EXPECT_EQ(slot_name(f.state), c.deliveries_before_teardown ? "idle" : "active") << c.name;
  }
}

// The 900 seconds never pass, since the manual timer fires only on expire(). Each event must lead
// to one more wait: the first starts with the watchdog, the second follows Sending and the third
// follows Path.
TEST(ShareWatchdog, LifetimeRestartsWithEveryEventAndExpiresWhenQuiet) {
  WatchdogFixture f(ShareLimits{5, 900s});
  ASSERT_TRUE(f.timer->wait_for_waits(1));
  f.events.push(event::Sending{1});
  ASSERT_TRUE(f.timer->wait_for_waits(2));
  f.events.push(event::Path{"direct"});
  ASSERT_TRUE(f.timer->wait_for_waits(3));
  EXPECT_EQ(slot_name(f.state), "active");
  // Fired only once the third wait is known to have begun, so both events are already relayed and
  // the queue is quiet.
  f.timer->expire();
  ASSERT_TRUE(f.ended_soon());
  EXPECT_EQ(f.log->lines(), (std::vector<std::string>{kSending1, kPath, "teardown 1", kExpired}));
  EXPECT_EQ(slot_name(f.state), "idle");
}

// Without a lifetime the timer must not be asked at all. Closing the queue ends the watchdog but
// not the share, so the slot stays Active.
TEST(ShareWatchdog, NoLifetimeNeverEndsByTime) {
  WatchdogFixture f(ShareLimits{5, std::nullopt});
  f.events.push(event::Sending{1});
  ASSERT_TRUE(f.log->wait_for_line(kSending1));
  f.events.reset();
  ASSERT_TRUE(f.ended_soon());
  EXPECT_EQ(f.timer->waits(), 0);
  EXPECT_EQ(f.log->lines(), (std::vector<std::string>{kSending1}));
  EXPECT_EQ(slot_name(f.state), "active");
}

TEST(ShareWatchdog, RealClockLifetimeExpires) {
  WatchdogFixture f(ShareLimits{5, std::nullopt});
  // Ends the fixture's own watchdog first, so that only the second one works on this state and
  // log.
  f.events.reset();
  ASSERT_TRUE(f.ended_soon());
  // A second watchdog on the steady clock with a short lifetime and no events.
  auto [tx, rx] = make_queue<TransferEvent>();
  {
    // Replaces share 1 with share 2, so the teardown line shows which share the second watchdog
    // ended.
    auto slot = f.state.share.lock();
    auto share = std::make_unique<FakeShare>();
    share->id = 2;
    **slot = ShareActive{ShareHandle(std::move(share))};
  }
  // The sender tx stays alive during this call, so the queue never closes and only the 30 ms timer
  // can end the watchdog.
  run_on(f.rt, share_watchdog(f.state, f.shares, std::make_shared<RecordingChannel>(f.log), std::move(rx),
                              ShareLimits{5, 30ms}, std::make_shared<SteadyLifetimeTimer>()));
  EXPECT_EQ(f.log->lines(), (std::vector<std::string>{"teardown 2", kExpired}));
}

// Two endings that leave the slot as it was: a channel that refuses a post, and a lifetime that
// runs out while the slot is Starting.
TEST(ShareWatchdog, EndsWhenTheChannelIsGoneAndLeavesAStartingSlotAlone) {
  {
    WatchdogFixture f(ShareLimits{5, std::nullopt}, /*channel_accepts=*/false);
    f.events.push(event::Sending{1});
    ASSERT_TRUE(f.ended_soon());  // although the share's sender is still alive
    // A refused post stops the relaying only; the share itself is not torn down.
    EXPECT_EQ(slot_name(f.state), "active");
  }
  {
    WatchdogFixture f(ShareLimits{5, 1s});
    **f.state.share.lock() = ShareStarting{false};
    ASSERT_TRUE(f.timer->wait_for_waits(1));
    f.timer->expire();
    ASSERT_TRUE(f.ended_soon());
    // stop_active_share finds no Active share, so Expired is posted without a teardown line before
    // it.
    EXPECT_EQ(f.log->lines(), (std::vector<std::string>{kExpired}));
    EXPECT_EQ(slot_name(f.state), "starting");
  }
}

// send_file and stop_sharing called as frames, without the dispatcher.
struct FrameFixture {
  // Runs before the members are destroyed, so the state and the runtime are still there. After it,
  // tasks goes first and then rt, both ahead of the state their work refers to.
  ~FrameFixture() { testing::finish_shares(state, shares, 1); }
  Task<Result<json::object>> send() {
    return send_file(tasks, state, shares, ShareRequest{"/tmp/x", "id"}, ShareLimits{1, std::nullopt},
                     std::make_shared<RecordingChannel>(log), std::make_shared<ManualLifetimeTimer>());
  }
  // Folds success and failure into one string: the answer's JSON, or the bare error text.
  std::string send_now() {
    auto r = run_on(rt, send());
    return r.ok() ? json::serialize(*r) : r.error().to_string();
  }
  // Errors get a prefix here, so they cannot be mistaken for one of the ordinary stop answers.
  std::string stop_now() {
    auto r = run_on(rt, stop_sharing(state, *shares));
    return r.ok() ? *r : "error: " + r.error().to_string();
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeShareService> shares = std::make_shared<FakeShareService>(log);
  AppState state;
  Runtime rt{4};
  TaskGroup tasks{rt.executor()};
};

// Runs one fixture through success, refusal, failure and exception, checking after each ending
// that the slot is free again. The counter is set to 5 beforehand to show that a successful
// send_file resets it to 0.
TEST(ShareFrames, SlotTransitionsAndAnswers) {
  FrameFixture f;
  EXPECT_EQ(f.stop_now(), "Not sharing.");
  **f.state.completed_downloads.lock() = 5;
  EXPECT_EQ(f.send_now(),
            R"({"ticket":"blobticket1","fingerprint":")" + std::string(64, 'a') + R"(","port":7823})");
  EXPECT_EQ(slot_name(f.state), "active");
  EXPECT_EQ(completed(f.state), 0u);
  // Refused at the slot check, before the service is called, so the fake does not count it as a
  // preparation.
  EXPECT_EQ(f.send_now(), "Already sharing a file. Stop sharing first.");
  EXPECT_EQ(f.stop_now(), "Sharing stopped.");
  EXPECT_TRUE(f.log->wait_for_line("teardown 1"));
  EXPECT_EQ(slot_name(f.state), "idle");

  f.shares->fail_with = "cannot access '/tmp/x': no such file";
  EXPECT_EQ(f.send_now(), "cannot access '/tmp/x': no such file");
  EXPECT_EQ(slot_name(f.state), "idle");
  f.shares->fail_with.reset();

  f.shares->throw_inside = true;
  // The exception's text is kept behind a fixed prefix, unlike the plain failure above, which is
  // passed on unchanged.
  EXPECT_EQ(f.send_now(), "share preparation failed: preparation blew up");
  EXPECT_EQ(slot_name(f.state), "idle");
  f.shares->throw_inside = false;
  // Ticket 4 because four calls reached the service: one success, one failure, one exception and
  // this one.
  EXPECT_EQ(f.send_now().rfind(R"({"ticket":"blobticket4")", 0), 0u);
}

// The latch keeps the preparation suspended, so the test can look at the Starting slot and stop
// the share before it exists.
TEST(ShareFrames, StopDuringPreparation) {
  FrameFixture f;
  auto latch = std::make_shared<AsyncLatch>();
  f.shares->before_result = [latch]() -> Task<void> { co_await latch->wait(); };
  auto pending = testing::spawn_future(f.rt, f.send());
  // This line proves that the preparation has begun, and so that the slot was already claimed as
  // Starting.
  ASSERT_TRUE(f.log->wait_for_line("prepare 1 /tmp/x id"));
  EXPECT_EQ(slot_name(f.state), "starting");
  EXPECT_EQ(f.send_now(), "A share is already starting. Stop it first.");
  EXPECT_EQ(f.stop_now(), "Stopping\u2026");
  EXPECT_EQ(slot_name(f.state), "starting (cancel)");
  // Stopping twice is harmless: the mark is set again and the answer is the same.
  EXPECT_EQ(f.stop_now(), "Stopping\u2026");
  latch->open();
  // The preparation itself succeeds; send_file then finds the cancel mark, tears the new share
  // down and answers with an error.
  auto r = *pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Sharing stopped.");
  EXPECT_TRUE(f.log->wait_for_line("teardown 1"));
  EXPECT_EQ(slot_name(f.state), "idle");
  f.shares->before_result = nullptr;
  EXPECT_EQ(f.send_now().rfind(R"({"ticket":"blobticket2")", 0), 0u);
}

// The exception unwinds through a held lock guard, which breaks the share lock for good. Every
// later call that needs an answer from the slot then fails.
TEST(ShareFrames, PreparationThatThrowsWhileHoldingTheShareLockBreaksIt) {
  FrameFixture f;
  AppState& state = f.state;
  f.shares->before_result = [&state]() -> Task<void> {
    auto slot = state.share.lock();
    throw std::runtime_error("failed while holding the share lock");
    // Never reached, but its presence makes the lambda a coroutine, so the throw happens inside
    // the task and not at the call.
    co_return;
  };
  // The exception is turned into a failed preparation first; this answer comes from send_file's
  // second lock of the slot. The next call fails at its first lock, before any preparation.
  EXPECT_EQ(f.send_now(), "internal state error");
  f.shares->before_result = nullptr;
  EXPECT_EQ(f.send_now(), "internal state error");
  EXPECT_EQ(f.stop_now(), "error: internal state error");
  EXPECT_EQ(slot_name(f.state), "broken");
  // stop_active_share leaves a broken slot alone without failing.
  run_on(f.rt, stop_active_share(f.state, *f.shares));
}

}  // namespace
}  // namespace zof::app
