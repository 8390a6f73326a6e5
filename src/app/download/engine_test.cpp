// The download engine against real senders on loopback: whole downloads,
// the cache, resume, retries, stalls, free space, and pause and cancel
// through the receive_file frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "app/download/download_services.hpp"
#include "app/download/engine.hpp"
#include "testing/test_sender.hpp"
#include "app/transfer/download_frames.hpp"
#include "app/transfer/test_doubles.hpp"
#include "base/json.hpp"

namespace zof::app {
namespace {

using namespace zof::app::testing;
namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, Bytes>>;

// Registered while static objects are initialised, which is before RUN_ALL_TESTS, so googletest
// sets the environment up ahead of the first test. The framework owns the object and deletes it;
// the constant exists so that the call runs, and nothing may delete through it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

// StallsEndAsStalledOrOffline compares these two texts with the engine's error character by
// character, so a change of wording in the engine has to be repeated here.
constexpr std::string_view kStalled =
    "The transfer stalled: no data arrived after several retries. Your progress is saved; Resume to try again.";
constexpr std::string_view kOffline =
    "The sender went offline. Your progress is saved; Resume when they're back to continue.";

// Common form for the two sources of progress, typed events from the queue and JSON lines from the
// channel log, so that steady_progress can check a run started either way.
struct Progress {
  std::uint64_t done, total;
};

std::vector<Progress> progress_of(const std::vector<TransferEvent>& events) {
  std::vector<Progress> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<event::Progress>(&e)) out.push_back({p->done, p->total});
  }
  return out;
}

// Progress from the JSON lines a RecordingChannel logged.
std::vector<Progress> progress_of(const std::vector<std::string>& lines) {
  std::vector<Progress> out;
  for (const auto& line : lines) {
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the line. Lines the channel logged for other reasons are skipped, and
    // substr(5) below drops the same five characters before parsing.
    if (line.rfind("post ", 0) != 0) continue;
    json::value v = json::parse(line.substr(5));
    if (v.at("event") != "Progress") continue;
    const auto& d = v.at("data");
    out.push_back({d.at("done").to_number<std::uint64_t>(), d.at("total").to_number<std::uint64_t>()});
  }
  return out;
}

::testing::AssertionResult steady_progress(const std::vector<Progress>& p, std::uint64_t total) {
  // An empty list fails, so a run that reports nothing can't pass by having nothing to compare.
  // After that the total must be the same in each item, and done may stand still but neither fall
  // nor exceed the total: 0, 5, 5, 9 of 9 passes, 0, 5, 4 doesn't.
  if (p.empty()) return ::testing::AssertionFailure() << "no progress";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].total != total) return ::testing::AssertionFailure() << "total " << p[i].total << " at " << i;
    if (p[i].done > total) return ::testing::AssertionFailure() << "done above total at " << i;
    if (i > 0 && p[i].done < p[i - 1].done) return ::testing::AssertionFailure() << "done went down at " << i;
  }
  return ::testing::AssertionSuccess();
}

class EngineTest : public ::testing::Test {
 protected:
  // Short limits, so that tests which wait for a stall or a retry end within seconds; a limit not
  // set here keeps its default. Tests that need other timing take this value and change single
  // fields, for example a long stall limit where a pause or cancel has to come first.
  static DownloadSettings settings() {
    DownloadSettings s;
    s.limits.connect = 5s;
    s.limits.details = 20s;
    s.limits.reconnect = 5s;
    s.limits.stall = 1500ms;
    s.limits.probe = 2s;
    s.limits.ping = 2s;
    s.limits.endpoint_close = 2s;
    s.limits.retry_pause = 300ms;
    return s;
  }

  struct Outcome {
    Result<DownloadOutcome> result;
    std::vector<TransferEvent> events;
  };

  // Calls run_download directly, without the receive_file frame, and blocks until it ends. The
  // events are drained afterwards with try_pop, in the order they were queued. The DownloadControl
  // isn't kept, so a test can't pause or cancel a run started here; receive_in_background is for
  // that. The lock is the fixture's, shared with the other downloads of the same test.
  Outcome download(const std::string& ticket, DownloadSettings s = settings()) {
    auto [tx, rx] = make_queue<TransferEvent>();
    DownloadRequest req{ticket, save_dir(), cache_root(), std::make_shared<DownloadControl>(), std::move(tx),
                        &cache_lock_};
    Result<DownloadOutcome> result = run(rt_, run_download(std::move(req), std::move(s)));
    std::vector<TransferEvent> events;
    while (auto e = rx.try_pop()) events.push_back(std::move(*e));
    return {std::move(result), std::move(events)};
  }

  // receive_file as the command runs it, in the background.
  std::future<std::optional<Result<json::object>>> receive_in_background(const std::string& ticket,
                                                                         DownloadSettings s = settings()) {
    // The engine and channel are new for each call, but state_, cache_lock_ and log_ belong to the
    // fixture. That is how stop_download(state_, ...) reaches the running download, and why the
    // log keeps growing over several receives in one test.
    auto engine = std::make_shared<CacheDownloadEngine>(std::move(s));
    auto channel = std::make_shared<RecordingChannel>(log_);
    return spawn_future(rt_, receive_file(tasks_, state_, engine, cache_lock_, app_data_,
                                          ReceiveArgs{ticket, save_dir().string()}, channel));
  }
  // The answer of a background receive_file; a hang aborts the binary.
  static std::optional<Result<json::object>> answer_of(std::future<std::optional<Result<json::object>>>& f) {
    // Failing the test and returning wouldn't do here: the running frame holds references to
    // fixture members, which would be destroyed under it, and get() on a future that never becomes
    // ready would block for good.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "receive_file still running after 60 s";
      std::abort();
    }
    return f.get();
  }

  // Waits (bounded) until the running download's store holds `bytes` of a
  // blob. Progress items are rate-limited, so the store is the better witness.
  bool wait_for_stored(const Bytes32& root, const Bytes32& hash, std::uint64_t bytes) {
    // At least 20 seconds of waiting in all (2000 rounds of 10 ms) before giving up with false.
    // The blobs directory is checked first, so a store is opened here only once that directory
    // exists. The store isn't shut down after the look, because the download is still writing
    // through it.
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(ticket_dir(root) / "blobs")) {
        // The same store object the engine has open (one per directory and process).
        auto s = store::Store::open(ticket_dir(root));
        if (s.ok() && (*s)->presence(blake3::Hash{hash}) >= bytes) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path cache_root() const { return home_.path() / "blobs"; }
  fs::path save_dir() const { return home_.path() / "save"; }
  // Repeats the engine's naming of a ticket's directory, the root hash in hex after a fixed
  // prefix. Tests look into the cache through this path, so it has to follow the engine if the
  // layout changes.
  fs::path ticket_dir(const Bytes32& root) const { return cache_root() / ("ticket-" + to_hex(root)); }

  // For use after a download has ended: it shuts the store down when done, and that object would
  // be shared with a running engine. While one runs, use wait_for_stored. If the store can't be
  // opened, the test is marked failed and 0 is returned.
  std::uint64_t present_in_cache(const Bytes32& root, const Bytes32& hash) {
    auto s = store::Store::open(ticket_dir(root));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return 0;
    std::uint64_t n = (*s)->presence(blake3::Hash{hash});
    (void)(*s)->shutdown();
    return n;
  }

  // The order of these members matters. tasks_ is built from the runtime's executor and app_data_
  // reads home_ in its initialiser, so both must come after what they use. Members are destroyed
  // in reverse, which leaves the runtime until last.
  Runtime rt_{2};
  TaskGroup tasks_{rt_.executor()};
  TempDir home_;
  CacheLock cache_lock_;
  AppState state_;
  // The frames keep a reference to it while they run.
  const AppDataResolver app_data_ = [dir = home_.path()]() -> Result<fs::path> { return dir; };
  // Shared by the channels of all background receives in a test; a test interested in one receive
  // has to remember the line count before it starts.
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// Covers a single file, nested folders, an empty file and sizes off the block grid: (1 << 20) + 7
// bytes are 64 full groups of 16 KiB and a last one of 7 bytes. Contents come from different
// seeds, so no two files share a hash and the sender's count for a hash belongs to one file.
TEST_F(EngineTest, DownloadsFilesAndFoldersBitForBit) {
  const struct {
    std::string name;
    Files files;  // a single file when the only entry is named like the share
  } cases[] = {
      {"report.pdf", {{"report.pdf", random_bytes(3 << 20, 11)}}},
      {"photos",
       {{"a.jpg", random_bytes(100 << 10, 12)},
        {"sub/deeper/b.bin", random_bytes((1 << 20) + 7, 13)},
        {"empty.txt", Bytes{}},
        {"sub/c.txt", text_bytes("hello")}}},
  };
  for (const auto& c : cases) {
    TestSender sender(rt_);
    Bytes32 root = sender.share(c.name, c.files);
    sender.serve_as_share(root);
    // The total that progress must report is the sum of the file contents alone, without names or
    // hash lists. For photos that is 102400 + 1048583 + 0 + 5 = 1150988 bytes.
    std::uint64_t total = 0;
    for (const auto& f : c.files) total += f.second.size();

    Outcome out = download(sender.ticket(root));
    ASSERT_TRUE(out.result.ok()) << c.name << ": " << out.result.error().to_string();
    EXPECT_EQ(out.result->name, c.name);
    EXPECT_FALSE(out.result->from_cache);

    bool single = c.files.size() == 1 && c.files[0].first == c.name;
    for (const auto& [entry, content] : c.files) {
      fs::path saved = single ? save_dir() / c.name : save_dir() / c.name / entry;
      ASSERT_TRUE(fs::is_regular_file(saved)) << saved;
      EXPECT_TRUE(read_file(saved) == content) << saved;
      // At least, not exactly: a response also carries the hashes that prove the data. For the
      // empty file the check holds with zero bytes sent.
      EXPECT_GE(sender.bytes_sent(sender.hash_of(content)), content.size()) << entry;
    }

    auto progress = progress_of(out.events);
    EXPECT_TRUE(steady_progress(progress, total)) << c.name;
    EXPECT_EQ(progress.front().done, 0u);
    // Guards the index size() - 2 below. The end of the event list is fixed: a last Progress that
    // has reached the total, then Finished. A receiver of the events may therefore count on seeing
    // the full amount before the end.
    ASSERT_GE(out.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<event::Finished>(out.events.back()));
    auto* last = std::get_if<event::Progress>(&out.events[out.events.size() - 2]);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->done, total);
    EXPECT_EQ(std::count_if(out.events.begin(), out.events.end(),
                            [](const TransferEvent& e) { return std::holds_alternative<event::Path>(e); }),
              1)
        << "one connection, one path report";
    // The sender counted the completion ping.
    EXPECT_EQ(sender.delivered(1), 1u) << c.name;
  }
}

TEST_F(EngineTest, AFetchWorkerThatFailsMidFileFailsTheDownload) {
  // A folder whose files are fetched by several workers; one of them fails
  // in an unforeseen way (an exception) half-way through its file.
  Files files;
  // Different seeds give four different blobs. With equal contents the files would share one blob,
  // and the file with index 2 might then not be fetched on its own.
  for (int i = 0; i < 4; ++i) files.push_back({"f" + std::to_string(i) + ".bin", random_bytes(1 << 20, 60 + i)});
  TestSender sender(rt_);
  Bytes32 root = sender.share("folder", files);
  sender.serve_as_share(root);

  DownloadSettings s = settings();
  // The hook is called from within the fetch, so its exception surfaces inside a worker. It fires
  // for the third file once the offset reaches 256 KiB, a quarter of its 1 MiB, while the sender
  // itself stays healthy.
  s.on_file_progress = [](std::size_t file, std::uint64_t offset) {
    if (file == 2 && offset >= (256u << 10)) throw std::runtime_error("worker fault injected");
  };
  Outcome out = download(sender.ticket(root), std::move(s));
  ASSERT_FALSE(out.result.ok()) << "a download with a failed worker reported success";
  // The exception's own text must come through in the Result, which shows that the failure was
  // passed on and not replaced by a success or a general message. The checks below add that
  // nothing of the folder was exported and no Finished event was sent.
  EXPECT_NE(out.result.error().to_string().find("worker fault injected"), std::string::npos)
      << out.result.error().to_string();
  EXPECT_FALSE(fs::exists(save_dir() / "folder"));
  EXPECT_FALSE(std::any_of(out.events.begin(), out.events.end(),
                           [](const TransferEvent& e) { return std::holds_alternative<event::Finished>(e); }));
}

// Shares of honest senders that used to be refused or half-saved: a folder
// with one file, and a folder whose names clash once they are made safe.
TEST_F(EngineTest, OneFileFoldersAndClashingSafeNamesArrive) {
  // In docs the only entry is named a.txt, not docs, so the share stays a folder. In clash the
  // name "x?" becomes "x_" when made safe, which is also the name of the folder holding y.txt. The
  // file comes first and keeps "x_"; the folder moves aside to "x_ (1)" and its content follows
  // it.
  const struct {
    std::string name;
    Files files;
    std::vector<std::string> saved;  // below the save folder, in the order of `files`
  } cases[] = {
      {"docs", {{"a.txt", text_bytes("only one")}}, {"docs/a.txt"}},
      {"nested", {{"sub/a.txt", text_bytes("deep")}}, {"nested/sub/a.txt"}},
      {"clash", {{"x?", text_bytes("file")}, {"x_/y.txt", text_bytes("in a folder")}}, {"clash/x_", "clash/x_ (1)/y.txt"}},
  };
  for (const auto& c : cases) {
    TestSender sender(rt_);
    Bytes32 root = sender.share(c.name, c.files);
    sender.serve_as_share(root);
    Outcome out = download(sender.ticket(root));
    // Reported without ASSERT, which would leave the test, so the remaining shares are still
    // tried.
    if (!out.result.ok()) {
      ADD_FAILURE() << c.name << ": " << out.result.error().to_string();
      continue;
    }
    EXPECT_EQ(out.result->name, c.name);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_TRUE(read_file(save_dir() / c.saved[i]) == c.files[i].second) << c.saved[i];
    }
  }
}

TEST_F(EngineTest, EverythingCachedFetchesNoFileData) {
  TestSender sender(rt_);
  Bytes content = random_bytes(600 << 10, 21);
  Bytes32 root = sender.share("report.pdf", {{"report.pdf", content}});
  sender.serve_as_share(root);
  Bytes32 file = sender.hash_of(content);

  Outcome first = download(sender.ticket(root));
  ASSERT_TRUE(first.result.ok()) << first.result.error().to_string();
  // Taken after the first run and compared after the second: equal counters prove that no request
  // for the file reached the sender. Ticket details and the completion ping aren't counted under
  // this hash, so the second run may still talk to the sender.
  const unsigned requests = sender.requests(file);
  const std::uint64_t sent = sender.bytes_sent(file);

  Outcome again = download(sender.ticket(root));
  ASSERT_TRUE(again.result.ok()) << again.result.error().to_string();
  EXPECT_TRUE(again.result->from_cache);
  EXPECT_EQ(again.result->name, "report (1).pdf");  // exported again, next to the first
  EXPECT_TRUE(read_file(save_dir() / "report (1).pdf") == content);
  auto progress = progress_of(again.events);
  // A fully cached share gives just two progress items, and both already stand at 614400 of
  // 614400. A display that starts from the first item therefore never shows zero for data that is
  // already there.
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& p : progress) {
    EXPECT_EQ(p.done, content.size());
    EXPECT_EQ(p.total, content.size());
  }
  EXPECT_TRUE(std::holds_alternative<event::Finished>(again.events.back()));
  EXPECT_EQ(sender.requests(file), requests);
  EXPECT_EQ(sender.bytes_sent(file), sent);
  EXPECT_EQ(sender.delivered(2), 2u);
}

// The receiver writes each byte once: the cache's file of a blob becomes the
// saved file, and the cache keeps a reference to it. It serves later receives
// while the user leaves the file as it is; once the file changed, the blob is
// fetched again.
TEST_F(EngineTest, ASavedFileServesAsTheCacheUntilItIsChanged) {
  TestSender sender(rt_);
  Bytes content = random_bytes(600 << 10, 81);
  Bytes32 root = sender.share("report.pdf", {{"report.pdf", content}});
  sender.serve_as_share(root);
  Bytes32 file = sender.hash_of(content);
  const fs::path blobs = ticket_dir(root) / "blobs";
  auto receive = [&] {
    auto receiving = receive_in_background(sender.ticket(root));
    return answer_of(receiving);
  };
  // A link count of 1 shows that a saved file isn't a hard link to a file in the cache. With a
  // link, an edit by the user would write into the cached blob as well.
  auto links = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_nlink;
  };

  auto first = receive();
  ASSERT_TRUE(first && first->ok()) << (first ? first->error().to_string() : "no answer");
  EXPECT_FALSE((*first)->at("fromCache").as_bool());
  const fs::path saved = save_dir() / "report.pdf";
  EXPECT_TRUE(read_file(saved) == content);
  EXPECT_EQ(links(saved), 1u);
  // After the export the blob has no data file of its own any more, only a reference to the saved
  // one. From here on the cache depends on the user's file, which is why the rest of the test
  // first leaves that file alone and then changes it.
  EXPECT_FALSE(fs::exists(blobs / (to_hex(file) + ".data")));
  EXPECT_TRUE(fs::exists(blobs / (to_hex(file) + ".ref")));
  const std::uint64_t sent = sender.bytes_sent(file);
  EXPECT_GE(sent, content.size());

  auto unchanged = receive();
  ASSERT_TRUE(unchanged && unchanged->ok()) << (unchanged ? unchanged->error().to_string() : "no answer");
  EXPECT_TRUE((*unchanged)->at("fromCache").as_bool());
  EXPECT_EQ(sender.bytes_sent(file), sent);
  EXPECT_TRUE(read_file(save_dir() / "report (1).pdf") == content);
  EXPECT_EQ(links(save_dir() / "report (1).pdf"), 1u);

  // The user edits the saved file (content and time stamp).
  Bytes edited = content;
  // One changed byte and the same length, so the file's size gives no hint that it was edited.
  edited[1000] ^= 0xff;
  {
    std::ofstream out(saved, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(edited.data()), static_cast<std::streamsize>(edited.size()));
  }
  // Moves the time stamp clearly, by an hour. The rewrite alone could fall within the resolution
  // of the file system's clock and leave the stamp looking unchanged.
  fs::last_write_time(saved, fs::last_write_time(saved) + std::chrono::hours(1));

  auto after_edit = receive();
  ASSERT_TRUE(after_edit && after_edit->ok()) << (after_edit ? after_edit->error().to_string() : "no answer");
  EXPECT_FALSE((*after_edit)->at("fromCache").as_bool());
  EXPECT_GE(sender.bytes_sent(file), sent + content.size());
  EXPECT_TRUE(read_file(save_dir() / "report (2).pdf") == content);
  EXPECT_EQ(links(save_dir() / "report (2).pdf"), 1u);
  EXPECT_TRUE(read_file(saved) == edited);
  EXPECT_FALSE(fs::exists(blobs / (to_hex(file) + ".data")));
}

// Both entries with the same content refer to one blob, but the cache has a single file of it to
// give away, so the second needs a copy. Different inodes and link counts of 1 prove that the
// copies are separate; c.bin is a control with content of its own.
TEST_F(EngineTest, OneContentTwiceInAShareGivesTwoIndependentFiles) {
  TestSender sender(rt_);
  const Bytes same = random_bytes(300 << 10, 82);
  const Bytes other = random_bytes(200 << 10, 83);
  Bytes32 root = sender.share("pair", {{"a.bin", same}, {"sub/b.bin", same}, {"c.bin", other}});
  sender.serve_as_share(root);

  Outcome out = download(sender.ticket(root));
  ASSERT_TRUE(out.result.ok()) << out.result.error().to_string();
  const fs::path a = save_dir() / "pair" / "a.bin";
  const fs::path b = save_dir() / "pair" / "sub" / "b.bin";
  const fs::path c = save_dir() / "pair" / "c.bin";
  struct stat sa {}, sb {}, sc {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  ASSERT_EQ(::stat(c.c_str(), &sc), 0);
  EXPECT_NE(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_nlink, 1u);
  EXPECT_EQ(sb.st_nlink, 1u);
  EXPECT_EQ(sc.st_nlink, 1u);
  EXPECT_TRUE(read_file(c) == other);
  // Editing one leaves the other as it was.
  { std::ofstream(a, std::ios::binary | std::ios::trunc) << "edited"; }
  EXPECT_TRUE(read_file(b) == same);
}

TEST_F(EngineTest, PauseKeepsTheDataAndResumeFetchesOnlyTheRest) {
  TestSender sender(rt_);
  Bytes content = random_bytes(4 << 20, 31);
  Bytes32 file = sender.hash_of(content);
  Bytes32 root = sender.share("big.bin", {{"big.bin", content}});
  // Atomic because the sender's fault handler reads it on the runtime's threads while the test
  // thread clears it for the resume. The handler holds a reference, so the flag has to outlive the
  // transfers that use it.
  std::atomic<bool> hang{true};
  sender.serve_with_faults([&, file](const blake3::Hash& h, unsigned) {
    if (h.bytes == file && hang.load()) return Plan{Plan::HangAfter, 1 << 20};
    return Plan{};
  });

  DownloadSettings s = settings();
  s.limits.stall = 60s;  // the pause comes first
  // A pause ends the attempts at once: were the next attempt awaited, the
  // answer below would not come within answer_of's minute.
  s.limits.retry_pause = 10min;
  auto receiving = receive_in_background(sender.ticket(root), s);
  // Half of the 1 MiB after which the sender goes silent. The margin is needed because part of
  // those response bytes is proof and not file data, so waiting for the full 1 MiB in the store
  // could run out of time.
  ASSERT_TRUE(wait_for_stored(root, file, 512 << 10));
  auto paused = run_on(rt_, stop_download(state_, StopRequest::Pause, 5s));
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(*paused, "Download paused.");
  auto answer = answer_of(receiving);
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().to_string(), "Download paused.");

  // Read only after the paused receive has answered, since this call shuts the store down. The
  // value is the reference for all that follows: the first progress of the resumed run and the
  // amount that may be sent again.
  const std::uint64_t kept = present_in_cache(root, file);
  EXPECT_GE(kept, 512u << 10);
  EXPECT_LT(kept, content.size());
  const std::uint64_t sent_before = sender.bytes_sent(file);

  hang = false;
  const std::size_t lines_before = log_->lines().size();
  auto resuming = receive_in_background(sender.ticket(root));
  auto resumed = answer_of(resuming);
  ASSERT_TRUE(resumed && resumed->ok()) << (resumed ? resumed->error().to_string() : "no answer");
  EXPECT_FALSE((*resumed)->at("fromCache").as_bool());
  EXPECT_TRUE(read_file(save_dir() / "big.bin") == content);

  auto lines = log_->lines();
  auto progress = progress_of(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().done, kept) << "progress starts where the pause left it";
  EXPECT_TRUE(steady_progress(progress, content.size()));
  // Only the missing part crossed the wire again (plus its proof: a few
  // parent hashes per 16 KiB group).
  const std::uint64_t missing = content.size() - kept;
  const std::uint64_t resent = sender.bytes_sent(file) - sent_before;
  EXPECT_GE(resent, missing);
  // With 1 MiB kept of 4 MiB, 3145728 bytes are missing and the allowance is 31457 + 4096 = 35553
  // bytes. Proof hashes fit into that; a download that started again from zero would exceed it by
  // far.
  EXPECT_LE(resent, missing + missing / 100 + 4096);
}

TEST_F(EngineTest, CancelDuringTransferDeletesTheTicketDirAndPreviewsMeanwhileAreBusy) {
  TestSender sender(rt_);
  Bytes content = random_bytes(3 << 20, 41);
  Bytes32 file = sender.hash_of(content);
  Bytes32 root = sender.share("big.bin", {{"big.bin", content}});
  sender.serve_with_faults([file](const blake3::Hash& h, unsigned) {
    return h.bytes == file ? Plan{Plan::HangAfter, 1 << 20} : Plan{};
  });

  DownloadSettings s = settings();
  s.limits.stall = 60s;
  auto receiving = receive_in_background(sender.ticket(root), s);
  ASSERT_TRUE(wait_for_stored(root, file, 256 << 10));

  // A preview while the download holds the cache: refused at once, nothing
  // touched on disk.
  auto listing = [&] {
    // Sorted before comparing, because a directory iterator promises no order and two listings of
    // an unchanged directory could otherwise differ.
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(cache_root())) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    return all;
  };
  auto before = listing();
  auto previews = make_download_services().previews;
  // A second share with a valid ticket, so the preview has no reason to be refused except the
  // cache lock. As its ticket directory doesn't exist yet, one that appeared would show that the
  // preview had got past the lock.
  Bytes32 other = sender.share("other.txt", {{"other.txt", text_bytes("x")}});
  auto busy = run_on(rt_, preview_ticket(previews, cache_lock_, app_data_, sender.ticket(other)));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "Lookup is busy: a download is using the transfer cache.");
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists(ticket_dir(other)));

  auto cancelled = run_on(rt_, stop_download(state_, StopRequest::Cancel, 5s));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "Download cancelled.");
  auto answer = answer_of(receiving);
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().to_string(), "Download cancelled.");
  // Only the directory of this ticket goes; the cache root stays, since other tickets keep their
  // directories in it.
  EXPECT_FALSE(fs::exists(ticket_dir(root)));
  EXPECT_TRUE(fs::is_directory(cache_root()));
}

TEST_F(EngineTest, CancelWhileFetchingDetailsLeavesTheTicketDir) {
  TestSender sender(rt_);
  Bytes32 root = sender.share("a.txt", {{"a.txt", text_bytes("abc")}});
  // Holds back the root blob from its first byte, so the download stays at the stage where it
  // doesn't know the share's contents yet and no file has been requested.
  sender.serve_with_faults([root](const blake3::Hash& h, unsigned) {
    return h.bytes == root ? Plan{Plan::HangAfter, 0} : Plan{};
  });

  auto receiving = receive_in_background(sender.ticket(root));
  // Waits for the root request to reach the sender, for at least 10 seconds before giving up. A
  // cancel sent earlier could hit the download before it asks for details, and the test would then
  // cover a different stage.
  for (int i = 0; i < 2000 && sender.requests(root) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sender.requests(root), 1u) << "the root request never arrived";

  auto cancelled = run_on(rt_, stop_download(state_, StopRequest::Cancel, 5s));
  ASSERT_TRUE(cancelled.ok());
  auto answer = answer_of(receiving);
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().to_string(), "Download cancelled.");
  // Unlike a cancel during the transfer, one at this stage leaves the directory in place. It may
  // hold data from an earlier, interrupted download of the same ticket.
  EXPECT_TRUE(fs::is_directory(ticket_dir(root)));
}

TEST_F(EngineTest, SurvivesTwoDroppedConnections) {
  TestSender sender(rt_);
  Bytes content = random_bytes(2 << 20, 51);
  Bytes32 file = sender.hash_of(content);
  Bytes32 root = sender.share("data.bin", {{"data.bin", content}});
  // The handler is told how many requests for this hash came before, so requests 0 and 1 are cut
  // after 256 KiB and the third is served whole. The limit further down is 2097152 + 20971 + 61440
  // = 2179563 bytes sent; attempts that each began at zero would send about 2.5 MiB and break it.
  sender.serve_with_faults([file](const blake3::Hash& h, unsigned earlier) {
    return h.bytes == file && earlier < 2 ? Plan{Plan::DropAfter, 256 << 10} : Plan{};
  });

  Outcome out = download(sender.ticket(root));
  ASSERT_TRUE(out.result.ok()) << out.result.error().to_string();
  EXPECT_TRUE(read_file(save_dir() / "data.bin") == content);
  EXPECT_EQ(sender.requests(file), 3u);
  EXPECT_TRUE(steady_progress(progress_of(out.events), content.size()));
  // Each attempt asked only for what was missing: the cut-off groups are
  // all that crossed twice.
  EXPECT_LE(sender.bytes_sent(file), content.size() + content.size() / 100 + 3 * (20 << 10));
  // Three connections, each reported its path.
  EXPECT_EQ(std::count_if(out.events.begin(), out.events.end(),
                          [](const TransferEvent& e) { return std::holds_alternative<event::Path>(e); }),
            3);
}

TEST_F(EngineTest, StallsEndAsStalledOrOffline) {
  // A sender that is silent but still accepts connections gets all three attempts and ends as
  // stalled. One that has stopped accepting ends as offline after a single request, whether its
  // connection went silent or was closed, so no further attempts are spent on it.
  const struct {
    std::string what;
    Plan plan;
    std::string message;
    unsigned requests;  // for the file
    // All cases share one cache, so each needs content of its own. The same content and name would
    // give the same ticket directory, and a case would then start with data left by the one
    // before.
    std::uint64_t seed;
  } cases[] = {
      {"silent sender still there", Plan{Plan::HangAfter, 128 << 10}, std::string(kStalled), 3, 61},
      {"silent sender gone", Plan{Plan::HangAfter, 128 << 10, true}, std::string(kOffline), 1, 62},
      {"closed connection, sender gone", Plan{Plan::DropAfter, 128 << 10, true}, std::string(kOffline), 1, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSender sender(rt_);
    Bytes content = random_bytes(2 << 20, c.seed);
    Bytes32 file = sender.hash_of(content);
    Bytes32 root = sender.share("data.bin", {{"data.bin", content}});
    std::atomic<bool> faulty{true};
    sender.serve_with_faults([&, file](const blake3::Hash& h, unsigned) {
      return h.bytes == file && faulty.load() ? c.plan : Plan{};
    });

    Outcome out = download(sender.ticket(root));
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().to_string(), c.message);
    EXPECT_EQ(sender.requests(file), c.requests);
    auto progress = progress_of(out.events);
    EXPECT_TRUE(steady_progress(progress, content.size()));
    const std::uint64_t reached = progress.back().done;
    EXPECT_GT(reached, 0u) << "some data arrived before the stall";
    EXPECT_TRUE(fs::is_directory(ticket_dir(root)));

    if (c.plan.stop_accepting) continue;  // that sender takes no new connections
    // Back to normal: a new download goes on from where the stalls left it.
    faulty = false;
    // Uses the same ticket and therefore the same directory, with the sender now behaving. This
    // shows that the attempts of the failed run left a store that a later run can open and
    // continue.
    Outcome resumed = download(sender.ticket(root));
    ASSERT_TRUE(resumed.result.ok()) << resumed.result.error().to_string();
    // Progress items are rate-limited, so the store may hold a little more
    // than the last one said.
    EXPECT_GE(progress_of(resumed.events).front().done, reached);
    EXPECT_TRUE(read_file(save_dir() / "data.bin") == content);
  }
}

TEST_F(EngineTest, CorruptOrTruncatedDataIsNeverStoredOrSaved) {
  const struct {
    std::string what;
    Plan plan;
    std::string message_prefix;
    std::uint64_t seed;
  } cases[] = {
      {"one flipped bit in every response", Plan{Plan::CorruptAt, 256 << 10}, "download failed: ", 71},
      {"every response ends early", Plan{Plan::EndAfter, 256 << 10}, "download failed: the response ended early", 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSender sender(rt_);
    Bytes content = random_bytes(2 << 20, c.seed);
    Bytes32 file = sender.hash_of(content);
    Bytes32 root = sender.share("data.bin", {{"data.bin", content}});
    std::atomic<bool> faulty{true};
    sender.serve_with_faults([&, file](const blake3::Hash& h, unsigned) {
      return h.bytes == file && faulty.load() ? c.plan : Plan{};
    });

    Outcome out = download(sender.ticket(root));
    ASSERT_FALSE(out.result.ok());
    // Only the start of the message is compared. For the flipped bit the text after the prefix
    // comes from the verification and isn't fixed here.
    EXPECT_EQ(out.result.error().to_string().rfind(c.message_prefix, 0), 0u) << out.result.error().to_string();
    EXPECT_FALSE(fs::exists(save_dir() / "data.bin"));
    // Bad data uses up the normal number of attempts; it isn't accepted and doesn't end the
    // download at once. The limit below follows from that: with three attempts and a fault at 256
    // KiB, at most 786432 of the 2097152 bytes can be in the cache.
    EXPECT_EQ(sender.asked(file), kDownloadAttempts) << out.result.error().to_string();
    // Only what arrived before each fault can have been verified and kept:
    // response byte n never carries file data beyond byte n of what was asked.
    EXPECT_LE(present_in_cache(root, file), kDownloadAttempts * c.plan.after);

    // An honest sender afterwards: what was kept is reused and the result is
    // bit-identical, so nothing wrong was kept either.
    faulty = false;
    Outcome honest = download(sender.ticket(root));
    ASSERT_TRUE(honest.result.ok()) << honest.result.error().to_string();
    EXPECT_TRUE(read_file(save_dir() / "data.bin") == content);
    // Frees the name for the next case. Otherwise its check that nothing was saved would find this
    // file, and its own download would be saved under a numbered name.
    fs::remove(save_dir() / "data.bin");
  }
}

TEST_F(EngineTest, NotEnoughSpaceStopsBeforeAnyFileData) {
  TestSender sender(rt_);
  Bytes content = random_bytes(1 << 20, 71);
  Bytes32 file = sender.hash_of(content);
  Bytes32 root = sender.share("data.bin", {{"data.bin", content}});
  sender.serve_as_share(root);
  // One sender and one share serve all three cases. That works because each run stops before any
  // file data, so the next one again starts with the whole file missing.
  const fs::path tdir = ticket_dir(root);

  const struct {
    std::string what;
    FreeSpaceReader reader;
    std::string message;
  } cases[] = {
      {"save folder",
       [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1024}; },
       "Not enough free space in the save folder (" + save_dir().string() +
           "): need about 2.0 MB, only 1.0 KB available."},
      {"cache",
       [tdir](const fs::path& p) -> Result<std::uint64_t> {
         // Only the ticket directory is short of space; other paths report 1 TiB, so the check of
         // the save folder passes. The cache needs 1048576 + 65536 = 1114112 bytes, shown as 1.1
         // MB, and 1048576 are free.
         return p == tdir ? std::uint64_t{1} << 20 : std::uint64_t{1} << 40;
       },
       // 1 MiB missing + 1 MiB / 16
       "Not enough free space in the download cache (" + tdir.string() +
           "): need about 1.1 MB, only 1.0 MB available."},
      {"unreadable",
       [](const fs::path&) -> Result<std::uint64_t> { return Error("Input/output error"); },
       "cannot read free disk space: Input/output error"},
  };
  for (const auto& c : cases) {
    DownloadSettings s = settings();
    s.free_space = c.reader;
    Outcome out = download(sender.ticket(root), s);
    ASSERT_FALSE(out.result.ok()) << c.what;
    EXPECT_EQ(out.result.error().to_string(), c.message) << c.what;
    EXPECT_TRUE(progress_of(out.events).empty()) << c.what;
    // The sizes come from the share's details, so those are fetched before the check, but the file
    // itself must not be requested. A failed reading of the free space counts as a failure too,
    // not as enough room.
    EXPECT_EQ(sender.requests(file), 0u) << c.what;
    EXPECT_TRUE(fs::is_directory(tdir)) << c.what;
  }
}

}  // namespace
}  // namespace zof::app
