// zof send and zof receive as users run them: separate processes, a real
// zof-relay on loopback, real files. The time limits of downloads are
// shortened through the test-only settings so that stalls and offline
// senders show within seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <cstring>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "relay/test_support.hpp"
#include "tests/e2e/child_process.hpp"

namespace zof::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The offline test searches the receiver's standard error for this whole sentence, so it has to
// match the program's wording exactly.
constexpr std::string_view kOffline =
    "The sender went offline. Your progress is saved; Resume when they're back to continue.";

// The content depends only on n and the seed, so files written with different seeds can be told
// apart when trees are compared. Whole 8-byte words are random and a tail of n % 8 bytes stays
// zero: n = 10 gives 8 random bytes and 2 zeros.
void write_bytes(const fs::path& p, std::size_t n, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937_64 rng(seed);
  std::string data(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file below root by its relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// Splits at newlines and drops them. A last line without a newline still counts, because output is
// often read while the program is writing: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The percentages of the receiver's progress lines, in order.
std::vector<std::uint64_t> progress_done(const std::string& err) {
  std::vector<std::uint64_t> out;
  // "[####----]  42%  ..."
  for (const auto& l : lines_of(err)) {
    if (l.empty() || l[0] != '[') continue;
    std::size_t close = l.find(']');
    std::size_t pct = l.find('%');
    // Skips bracketed lines that have no percentage after the bar.
    if (close == std::string::npos || pct == std::string::npos || pct < close) continue;
    std::string digits;
    // Keeps only digits, so the padding drops out: "]  42%" yields 42.
    for (std::size_t i = close + 1; i < pct; ++i) {
      if (l[i] >= '0' && l[i] <= '9') digits += l[i];
    }
    if (!digits.empty()) out.push_back(std::stoull(digits));
  }
  return out;
}

// Shares one relay among the tests of the suite and gives each test its own root folder, in which
// a named user has a home, a data folder and a tmp folder. send() and receive() start the binary
// through zof(), which takes its environment from env_for(). freeze_sender_after() stops a
// transfer midway, so that a test can interrupt it while it is known to be unfinished.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay::test::SharedPki::get();  // relay clients in the children trust the test CA
    relay_ = new relay::test::RelayProcess();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  fs::path root() const { return fs::path(tmp_.path()); }

  std::map<std::string, std::string> env_for(const std::string& who) {
    // A user's folders depend only on the name, so a second run as the same user finds what the
    // first one left. The resume tests need this, and a different name gives a separate cache.
    fs::path home = root() / who;
    fs::create_directories(home / "tmp");
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"TMPDIR", (home / "tmp").string()},
        {"ZOF_RELAY_URL", relay_->url()},
        {"ZOF_PORT", "0"},
        {"ZOF_TEST_SHARE_ONLINE_WAIT_MS", "3000"},
        {"ZOF_TEST_CONNECT_LIMIT_MS", "20000"},
        {"ZOF_TEST_RECONNECT_LIMIT_MS", "8000"},
        {"ZOF_TEST_STALL_LIMIT_MS", "3000"},
        {"ZOF_TEST_PROBE_LIMIT_MS", "2000"},
        {"ZOF_TEST_RETRY_PAUSE_MS", "200"},
    };
  }

  std::unique_ptr<ChildProcess> zof(const std::string& who, std::vector<std::string> args,
                                    const std::map<std::string, std::string>& env_changes = {}) {
    // execve runs args[0] as a path and does not search PATH, so the binary goes in front.
    args.insert(args.begin(), ZOF_BINARY);
    // The running number keeps runs of one user from truncating each other's output. A test that
    // sends once and receives twice gets sender-1, receiver-2 and receiver-3.
    const std::string n = who + "-" + std::to_string(++runs_);
    auto env = env_for(who);
    // An empty value passes through to ChildProcess, which then removes the variable instead of
    // setting it.
    for (const auto& [k, v] : env_changes) env[k] = v;
    return std::make_unique<ChildProcess>(std::move(args), std::move(env), root() / (n + ".out"),
                                          root() / (n + ".err"));
  }

  // Starts `zof send` and waits for its ticket.
  std::pair<std::unique_ptr<ChildProcess>, std::string> send(std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    auto p = zof("sender", std::move(args));
    std::string ticket;
    const bool ready = p->wait_for_out(
        [&](const std::string& out) {
          auto l = lines_of(out);
          if (l.size() < 2 || l[0] != "Share this code with one person you trust:") return false;
          // Assigned anew at each poll, so a ticket line caught half written is replaced by the
          // next read. The wait ends only when "Press Ctrl-C" has appeared as well.
          ticket = l[1];
          return out.find("Press Ctrl-C") != std::string::npos;
        },
        60s);
    // A fatal assertion needs a function that returns void, so this one only records the failure;
    // tests that use the ticket assert that it isn't empty.
    EXPECT_TRUE(ready) << p->out() << p->err();
    return {std::move(p), ticket};
  }

  // Runs as the user "receiver" each time, so a later call in the same test can resume what an
  // earlier one fetched.
  std::unique_ptr<ChildProcess> receive(const std::string& ticket, const fs::path& dir) {
    fs::create_directories(dir);
    return zof("receiver", {"receive", ticket, "--dir", dir.string()});
  }

  // Runs a receive to its end; its exit code.
  int receive_now(const std::string& ticket, const fs::path& dir, std::string* err = nullptr) {
    auto r = receive(ticket, dir);
    auto code = r->wait(120s);
    if (err != nullptr) *err = r->err();
    EXPECT_TRUE(code.has_value()) << "receiver did not end: " << r->err();
    // -1 can't be mistaken for a result of wait(), whose codes start at 0. When this returns, the
    // destructor of r kills a receiver that is still running.
    return code.value_or(-1);
  }

  fs::path receiver_cache() const { return root() / "receiver" / "data"; }

  // Stops the sender once the receiver has about `bytes` on disk.
  void freeze_sender_after(ChildProcess& sender, std::uint64_t bytes) {
    // Looks at allocated blocks, not file lengths, so a file sized in advance doesn't count as
    // downloaded. The threshold is a lower bound: more may arrive between the last poll and the
    // stop.
    const bool got = relay::test::eventually([&] { return allocated_bytes(receiver_cache()) >= bytes; }, 60s);
    ASSERT_TRUE(got) << "the download did not start";
    // SIGSTOP can't be caught, so the sender falls silent without closing its connection, and
    // SIGCONT lets it go on from there.
    sender.signal(SIGSTOP);
  }

  // Lives from SetUpTestSuite to TearDownTestSuite, so it outlasts the child processes, which are
  // local to the test bodies.
  static relay::test::RelayProcess* relay_;
  // Child processes held in a test body are destroyed before the fixture, so they have ended by
  // the time this folder object goes.
  relay::test::TempDir tmp_;
  int runs_ = 0;
};

relay::test::RelayProcess* EndToEnd::relay_ = nullptr;

TEST_F(EndToEnd, AFolderArrivesWholeWithSanitisedNamesAndClashesGetNewNames) {
  const fs::path share = root() / "share";
  write_bytes(share / "top.bin", 700'000, 1);
  write_bytes(share / "sub" / "deeper" / "inner.bin", 3'000'000, 2);
  write_bytes(share / "sub" / "empty.txt", 0, 3);
  write_bytes(share / "Ünïcødé ✓ 名前.txt", 5'000, 4);
  write_bytes(share / "CON.txt", 10, 5);
  write_bytes(share / "trailing dots...", 10, 6);
  write_bytes(share / "what?now*.txt", 10, 7);
  // The two receives below use up both downloads, after which the sender is expected to exit
  // without a signal.
  auto [sender, ticket] = send({share.string(), "--full", "--downloads", "2"});
  ASSERT_FALSE(ticket.empty());

  std::string err;
  const fs::path dst = root() / "dst";
  ASSERT_EQ(receive_now(ticket, dst, &err), 0) << err;
  const std::map<std::string, std::string> expected_names = {
      {"top.bin", "top.bin"},
      {"sub/deeper/inner.bin", "sub/deeper/inner.bin"},
      {"sub/empty.txt", "sub/empty.txt"},
      {"Ünïcødé ✓ 名前.txt", "Ünïcødé ✓ 名前.txt"},
      {"CON.txt", "_CON.txt"},
      {"trailing dots...", "trailing dots"},
      {"what?now*.txt", "what_now_.txt"},
  };
  auto sent = tree(share);
  auto got = tree(dst / "share");
  // Together with the lookups by name, equal counts rule out both a lost file and an extra one, as
  // expected_names has an entry for each file written above.
  ASSERT_EQ(got.size(), sent.size()) << err;
  for (const auto& [from, to] : expected_names) {
    ASSERT_TRUE(got.contains(to)) << to;
    EXPECT_EQ(got[to], sent[from]) << from;
  }

  // The same share again into the same folder: nothing is overwritten.
  ASSERT_EQ(receive_now(ticket, dst, &err), 0) << err;
  // The second copy lands whole in a renamed folder; the names inside it are the same as the first
  // time.
  EXPECT_EQ(tree(dst / "share (1)"), got);
  EXPECT_EQ(tree(dst / "share"), got);

  // Two deliveries end the share by themselves, and its workspace goes.
  ASSERT_EQ(sender->wait(30s), std::optional<int>(0)) << sender->out() << sender->err();
  const std::string out = sender->out();
  EXPECT_NE(out.find("Connection: direct"), std::string::npos) << out;
  EXPECT_NE(out.find("Delivered.\nSharing ended."), std::string::npos) << out;
  // This is the TMPDIR that env_for gave the sender.
  EXPECT_TRUE(fs::is_empty(root() / "sender" / "tmp")) << "the sender workspace was left behind";
}

// Names that are ordinary on Linux but that no receiver takes as they are:
// the sender writes "_" for them, so the share arrives.
TEST_F(EndToEnd, BackslashesAndDriveLikeNamesFromLinuxArrive) {
  write_bytes(root() / "a\\b.bin", 40'000, 21);
  write_bytes(root() / "folder" / "x\\y.txt", 30'000, 22);
  write_bytes(root() / "folder" / "C:report.txt", 20'000, 23);
  // This is also the name that "x\y.txt" is turned into, so the folder contains a clash that shows
  // only after the names are changed. The file that really has the name keeps it and the other is
  // saved as "x_y (1).txt".
  write_bytes(root() / "folder" / "x_y.txt", 10'000, 24);
  const struct {
    fs::path path;
    std::string dst;
    std::map<std::string, std::string> saved;  // below the receiver's folder: what was sent there
  } cases[] = {
      {root() / "a\\b.bin", "dst-file", {{"a_b.bin", "a\\b.bin"}}},
      {root() / "folder", "dst-folder",
       {{"folder/x_y.txt", "folder/x_y.txt"},
        {"folder/x_y (1).txt", "folder/x\\y.txt"},
        {"folder/C_report.txt", "folder/C:report.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto [sender, ticket] = send({c.path.string(), "--full"});
    ASSERT_FALSE(ticket.empty());
    const fs::path dst = root() / c.dst;
    std::string err;
    ASSERT_EQ(receive_now(ticket, dst, &err), 0) << err;
    // Each case has its own destination, so the count below covers this share alone.
    const auto got = tree(dst);
    EXPECT_EQ(got.size(), c.saved.size()) << err;
    for (const auto& [saved, sent] : c.saved) {
      ASSERT_TRUE(got.contains(saved)) << saved;
      EXPECT_EQ(got.at(saved), read_file(root() / sent)) << saved;
    }
    // Without --downloads a single delivery ends the share.
    EXPECT_EQ(sender->wait(30s), std::optional<int>(0)) << sender->out() << sender->err();
  }
}

// A folder with one file arrives as a folder, and a received folder named
// like the receiver's staging folders is still there after the next download
// into the same folder.
TEST_F(EndToEnd, AOneFileFolderAndAStagingLikeFolderArriveAndStay) {
  write_bytes(root() / "docs" / "a.txt", 5'000, 31);
  write_bytes(root() / ".zof-stage-x" / "keep.bin", 6'000, 32);
  write_bytes(root() / "later.bin", 7'000, 33);
  // All the downloads go into this one folder. The last comes after ".zof-stage-x" has been saved,
  // so a cleanup of staging folders that also caught the saved one would lose keep.bin.
  const fs::path dst = root() / "dst";
  const struct {
    std::string shared;
    std::string saved;
  } steps[] = {{"docs", "docs"}, {".zof-stage-x", "_.zof-stage-x"}, {"later.bin", "later.bin"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shared);
    auto [sender, ticket] = send({(root() / step.shared).string(), "--full"});
    ASSERT_FALSE(ticket.empty());
    std::string err;
    ASSERT_EQ(receive_now(ticket, dst, &err), 0) << err;
    EXPECT_EQ(sender->wait(30s), std::optional<int>(0)) << sender->out() << sender->err();
  }
  // Comparing the whole tree also catches files left behind by staging, and the "docs/" prefix
  // shows that a lone file kept its folder.
  EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{
                           {"docs/a.txt", read_file(root() / "docs" / "a.txt")},
                           {"_.zof-stage-x/keep.bin", read_file(root() / ".zof-stage-x" / "keep.bin")},
                           {"later.bin", read_file(root() / "later.bin")},
                       }));
}

TEST_F(EndToEnd, AShortTicketFindsTheSenderThroughTheRelay) {
  write_bytes(root() / "empty.txt", 0, 1);
  write_bytes(root() / "notes.md", 200'000, 2);
  for (const char* name : {"empty.txt", "notes.md"}) {
    SCOPED_TRACE(name);
    auto [sender, ticket] = send({(root() / name).string()});
    ASSERT_FALSE(ticket.empty());
    // The kind "id" confirms that this ticket, made without --full, names the sender only by its
    // id, so the commands after this have to find the sender by other means.
    auto inspected = zof("receiver", {"inspect", ticket});
    ASSERT_EQ(inspected->wait(10s), std::optional<int>(0));
    EXPECT_NE(inspected->out().find("\"kind\":\"id\""), std::string::npos) << inspected->out();

    // A preview doesn't count as a delivery: the share is still there for the receive below, and
    // only that one ends it.
    auto preview = zof("receiver", {"preview", ticket});
    ASSERT_EQ(preview->wait(60s), std::optional<int>(0)) << preview->err();
    EXPECT_NE(preview->out().find(std::string("\"name\":\"") + name + "\""), std::string::npos) << preview->out();
    // The preview's goodbye crossed the relay: the sender's one receiver
    // place is free again at once, not after the 30 s idle timeout.
    EXPECT_TRUE(sender->wait_for_out(
        [](const std::string& out) { return out.find("Waiting for a receiver.") != std::string::npos; }, 10s))
        << sender->out();

    std::string err;
    ASSERT_EQ(receive_now(ticket, root() / "dst", &err), 0) << err;
    EXPECT_EQ(read_file(root() / "dst" / name), read_file(root() / name));
    // The relay handed out the sender's signed record, so the path may be
    // direct from the start (both run on this computer); either is reported.
    EXPECT_NE(err.find("zof: connection "), std::string::npos) << err;
    EXPECT_EQ(sender->wait(30s), std::optional<int>(0)) << sender->out() << sender->err();
    EXPECT_NE(sender->out().find("Connection: "), std::string::npos) << sender->out();
    EXPECT_EQ(sender->out().find("No relay answered"), std::string::npos) << sender->out();
  }
}

TEST_F(EndToEnd, AShortCodeThatNoRelayCarriesSaysItWorksOnlyOnTheLocalNetwork) {
  write_bytes(root() / "local.txt", 1000, 3);
  constexpr std::string_view kLocalOnly = "No relay answered, so this short code works only on this local network";
  // Nothing listens on the discard port: no relay answers.
  const std::map<std::string, std::string> no_relay{{"ZOF_RELAY_URL", "https://127.0.0.1:9"}};
  // The changed relay URL replaces the one from env_for for this run only.
  auto short_code = zof("sender", {"send", (root() / "local.txt").string()}, no_relay);
  EXPECT_TRUE(short_code->wait_for_out(
      [&](const std::string& out) { return out.find(kLocalOnly) != std::string::npos; }, 40s))
      << short_code->out() << short_code->err();
  // A full code carries its addresses: nothing to say.
  auto full = zof("sender", {"send", (root() / "local.txt").string(), "--full"}, no_relay);
  EXPECT_TRUE(full->wait_for_out(
      [](const std::string& out) { return out.find("Press Ctrl-C") != std::string::npos; }, 40s))
      << full->out() << full->err();
  // Here the time-out is the expected result. It keeps watching for 2 s instead of looking once,
  // since the notice could come after the code is shown.
  EXPECT_FALSE(full->wait_for_out(
      [&](const std::string& out) { return out.find(kLocalOnly) != std::string::npos; }, 2s))
      << full->out();
}

TEST_F(EndToEnd, CtrlCPausesAndTheSameCommandResumes) {
  // 96 MiB against a threshold of 16 MiB leaves a wide margin for the delay in polling, so the
  // download is still unfinished when the sender stops.
  write_bytes(root() / "big.bin", 96 << 20, 9);
  auto [sender, ticket] = send({(root() / "big.bin").string(), "--full"});
  ASSERT_FALSE(ticket.empty());
  auto first = receive(ticket, root() / "dst");
  freeze_sender_after(*sender, 16 << 20);
  // The sender is stopped at this point, so the receiver has to pause without any answer from it.
  first->signal(SIGINT);
  // Code 3 means paused, which sets it apart from success (0) and failure (1).
  ASSERT_EQ(first->wait(30s), std::optional<int>(3)) << first->err();
  EXPECT_NE(first->err().find("Download paused."), std::string::npos) << first->err();
  // Unfinished data must not show under the final name; it stays in the receiver's data folder.
  EXPECT_FALSE(fs::exists(root() / "dst" / "big.bin"));
  sender->signal(SIGCONT);

  auto second = receive(ticket, root() / "dst");
  ASSERT_EQ(second->wait(120s), std::optional<int>(0)) << second->err();
  EXPECT_EQ(read_file(root() / "dst" / "big.bin"), read_file(root() / "big.bin"));
  // The second run started from what the first had fetched.
  auto done = progress_done(second->err());
  ASSERT_FALSE(done.empty()) << second->err();
  EXPECT_GT(done.front(), 0u) << second->err();
}

TEST_F(EndToEnd, AKilledReceiverResumesWithTheBytesItHadAndEndsBitIdentical) {
  write_bytes(root() / "big.bin", 128 << 20, 10);
  auto [sender, ticket] = send({(root() / "big.bin").string(), "--full"});
  ASSERT_FALSE(ticket.empty());
  auto first = receive(ticket, root() / "dst");
  // A receiver claims what it wrote every 32 MiB: kill it past the first claim.
  freeze_sender_after(*sender, 48 << 20);
  // Unlike SIGINT, this gives the receiver no chance to save anything, so the next run has only
  // what was already on disk.
  first->signal(SIGKILL);
  first->wait(10s);
  // The sender must run again before it can notice the lost connection and print the line awaited
  // below.
  sender->signal(SIGCONT);
  // The killed receiver never said goodbye: the sender frees its one
  // receiver place when that connection times out.
  ASSERT_TRUE(sender->wait_for_out(
      [](const std::string& out) { return out.find("Waiting for a receiver.") != std::string::npos; }, 60s))
      << sender->out();

  auto second = receive(ticket, root() / "dst");
  ASSERT_EQ(second->wait(120s), std::optional<int>(0)) << second->err();
  EXPECT_EQ(read_file(root() / "dst" / "big.bin"), read_file(root() / "big.bin"));
  auto done = progress_done(second->err());
  ASSERT_FALSE(done.empty()) << second->err();
  // One claim of 32 MiB out of 128 MiB is 25 %, so the first progress line has to show at least
  // that.
  EXPECT_GE(done.front(), 25u) << "the resumed run did not start from the claimed bytes: " << second->err();
}

TEST_F(EndToEnd, ASenderThatDiesOrFreezesLeavesTheReceiverWithTheOfflineMessage) {
  write_bytes(root() / "big.bin", 96 << 20, 11);
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "frozen");
    auto [sender, ticket] = send({(root() / "big.bin").string(), "--full"});
    ASSERT_FALSE(ticket.empty());
    // The first round leaves a partial download here. Its blocks would satisfy freeze_sender_after
    // at once in the second round, before the new transfer had begun.
    fs::remove_all(receiver_cache());
    auto r = receive(ticket, root() / "dst");
    freeze_sender_after(*sender, 8 << 20);
    // In the other round the sender is already stopped by freeze_sender_after and needs no further
    // signal.
    if (sig == SIGKILL) sender->signal(SIGKILL);
    // 60 s is well above the 3 s stall limit and the 8 s reconnect limit set in env_for.
    ASSERT_EQ(r->wait(60s), std::optional<int>(1)) << r->err();
    EXPECT_NE(r->err().find(kOffline), std::string::npos) << r->err();
    EXPECT_FALSE(fs::exists(root() / "dst" / "big.bin"));
  }
}

TEST_F(EndToEnd, ASecondReceiverIsTurnedAwayWhileTheFirstDownloads) {
  write_bytes(root() / "big.bin", 64 << 20, 12);
  auto [sender, ticket] = send({(root() / "big.bin").string(), "--full"});
  ASSERT_FALSE(ticket.empty());
  auto first = receive(ticket, root() / "dst");
  // Reaching the threshold proves that the first download holds the sender's place before the
  // second receiver starts. The sender is then continued, since a stopped one could not turn
  // anybody away.
  freeze_sender_after(*sender, 8 << 20);
  sender->signal(SIGCONT);
  // The second receiver has its own cache, so it is not busy on our side.
  auto env = env_for("second");
  auto second = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZOF_BINARY, "receive", ticket, "--dir", (root() / "dst2").string()}, env,
      root() / "second.out", root() / "second.err");
  auto second_code = second->wait(90s);
  auto first_code = first->wait(120s);
  ASSERT_EQ(first_code, std::optional<int>(0)) << first->err();
  EXPECT_EQ(read_file(root() / "dst" / "big.bin"), read_file(root() / "big.bin"));
  // Unless the first had finished before it came, the second got nothing.
  if (second_code == std::optional<int>(1)) {
    EXPECT_FALSE(fs::exists(root() / "dst2" / "big.bin"));
  } else {
    ADD_FAILURE() << "second receiver: " << second->err();
  }
}

TEST_F(EndToEnd, AQuietShareExpiresAndWrongArgumentsAreRefused) {
  write_bytes(root() / "a.txt", 10, 1);
  // No receiver is started, so only the expiry can end this share.
  auto [sender, ticket] = send({(root() / "a.txt").string(), "--expires", "2"});
  ASSERT_EQ(sender->wait(30s), std::optional<int>(0)) << sender->out() << sender->err();
  EXPECT_NE(sender->out().find("The share's time ran out.\nSharing ended."), std::string::npos) << sender->out();
  EXPECT_TRUE(fs::is_empty(root() / "sender" / "tmp"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 goes with command lines that are malformed, and 1 with well-formed ones that can't be
  // carried out, such as sending a path that doesn't exist.
  const std::vector<Case> cases = {
      {{"send"}, 2, "PATH is missing"},
      {{"send", "a", "--downloads", "0"}, 2, "--downloads must be between 1 and 99"},
      {{"send", "a", "--expires", "soon"}, 2, "--expires needs a number"},
      {{"send", (root() / "missing").string()}, 1, ""},
      {{"receive"}, 2, "TICKET is missing"},
      {{"receive", "blobnotaticket"}, 1, ""},
      {{"preview", "a", "b"}, 2, "usage: zof preview TICKET"},
  };
  for (const auto& c : cases) {
    auto p = zof("misc", c.args);
    EXPECT_EQ(p->wait(60s), std::optional<int>(c.code)) << c.args[0] << " " << p->err();
    EXPECT_NE(p->err().find(c.err), std::string::npos) << p->err();
  }
}

}  // namespace
}  // namespace zof::e2e

namespace zof::e2e {
namespace {

// Lines of err that start with "zof: ", and how many of them come before
// the first line holding `message`.
struct DiagLines {
  std::vector<std::string> lines;
  // Equals lines.size() when the message never appears, so it means something only together with
  // message_seen.
  std::size_t before_message = 0;
  bool message_seen = false;
};
DiagLines diag_lines(const std::string& err, std::string_view message) {
  DiagLines out;
  for (const auto& l : lines_of(err)) {
    // Tested ahead of the prefix, so the message may stand on a line without "zof: ", and a line
    // that holds it doesn't count as coming before it.
    if (l.find(message) != std::string::npos) out.message_seen = true;
    if (l.rfind("zof: ", 0) != 0) continue;
    out.lines.push_back(l);
    if (!out.message_seen) ++out.before_message;
  }
  return out;
}

TEST_F(EndToEnd, DiagnosticLinesShowWithVerboseOrAfterAFailure) {
  write_bytes(root() / "gone.bin", 1000, 21);
  auto [sender, ticket] = send({(root() / "gone.bin").string(), "--full"});
  ASSERT_FALSE(ticket.empty());
  // The ticket stays well formed, but nobody answers for it any more.
  sender->signal(SIGKILL);
  (void)sender->wait(10s);

  // No relay answers and the sender is gone: the receive fails, and what it
  // tried along the way is what support would ask for.
  auto env = env_for("receiver");
  env["ZOF_RELAY_URL"] = "https://127.0.0.1:1";
  // Replaces the 20 s from env_for so that both rounds fail quickly.
  env["ZOF_TEST_CONNECT_LIMIT_MS"] = "1500";
  constexpr std::string_view kMessage = "Couldn't reach the sender";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    std::vector<std::string> argv{ZOF_BINARY, "receive", ticket, "--dir", (root() / "dst").string()};
    // The flag goes between the binary and the subcommand: zof --verbose receive.
    if (verbose) argv.insert(argv.begin() + 1, "--verbose");
    const std::string n = std::string("diag-") + (verbose ? "v" : "q");
    ChildProcess r(argv, env, root() / (n + ".out"), root() / (n + ".err"));
    ASSERT_EQ(r.wait(60s), std::optional<int>(1)) << r.err();
    DiagLines d = diag_lines(r.err(), kMessage);
    ASSERT_TRUE(d.message_seen) << r.err();
    // The address of the dead relay has to appear in both modes, as it tells the user what was
    // tried.
    const bool names_the_relays = std::any_of(d.lines.begin(), d.lines.end(), [](const std::string& l) {
      return l.find("127.0.0.1:1") != std::string::npos;
    });
    EXPECT_TRUE(names_the_relays) << r.err();
    if (verbose) {
      EXPECT_GT(d.before_message, 0u) << r.err();
    } else {
      // A quiet run holds its diagnostics back until the failure message and then prints between 1
      // and 10 of them, whereas a verbose run has some ahead of the message.
      EXPECT_EQ(d.before_message, 0u) << r.err();
      EXPECT_GE(d.lines.size(), 1u) << r.err();
      EXPECT_LE(d.lines.size(), 10u) << r.err();
    }
  }
}

// zof doctor next to a running share that holds the default UDP port: the
// diagnostic's own endpoint takes the fallback and still reports, readable
// and as the record itself.
TEST_F(EndToEnd, DoctorReportsBesideAShareOnTheDefaultPort) {
  write_bytes(root() / "held.bin", 1000, 31);
  auto env = env_for("sender");
  // ChildProcess drops a variable with an empty value, so the program sees no ZOF_PORT at all.
  env["ZOF_PORT"] = "";  // the default port, 7823
  std::vector<std::string> argv{ZOF_BINARY, "send", (root() / "held.bin").string()};
  ChildProcess sender(argv, env, root() / "held.out", root() / "held.err");
  ASSERT_TRUE(sender.wait_for_out([](const std::string& out) { return out.find("Press Ctrl-C") != std::string::npos; },
                                  60s))
      << sender.err();

  auto denv = env_for("doctor");
  denv["ZOF_PORT"] = "";
  // The expected report lines carry the relay URL with a slash at the end.
  const std::string url = relay_->url() + "/";
  {
    ChildProcess doctor({ZOF_BINARY, "--verbose", "doctor"}, denv, root() / "doctor.out", root() / "doctor.err");
    ASSERT_EQ(doctor.wait(60s), std::optional<int>(0)) << doctor.err();
    // Shows that the share really holds the port; without this line the run would prove nothing
    // about the fallback.
    EXPECT_NE(doctor.err().find("zof: fixed UDP port unavailable ("), std::string::npos) << doctor.err();
    const auto out = lines_of(doctor.out());
    // Guards the fixed indexes 0 to 5 used below.
    ASSERT_GE(out.size(), 6u) << doctor.out();
    EXPECT_EQ(out[0].rfind("Node id:", 0), 0u);
    EXPECT_EQ(out[1], "Relay reachable: yes");
    EXPECT_EQ(out[2], "NAT type:        Cone NAT");
    EXPECT_EQ(out[3], "Home relay:      " + url);
    EXPECT_EQ(out[4], "Relays:");
    // The measured time varies, so only the text on either side of it is compared.
    EXPECT_EQ(out[5].rfind("  " + url, 0), 0u) << out[5];
    EXPECT_NE(out[5].find(" ms  (preferred)"), std::string::npos) << out[5];
  }
  {
    ChildProcess doctor({ZOF_BINARY, "doctor", "--json"}, denv, root() / "doctor-json.out",
                        root() / "doctor-json.err");
    ASSERT_EQ(doctor.wait(60s), std::optional<int>(0)) << doctor.err();
    auto record = json::parse(doctor.out()).as_object();
    std::vector<std::string> keys;
    // Collected into a list, so the comparison fixes the order of the keys as well as their names.
    for (const auto& kv : record) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "relayReachable", "natType", "homeRelay", "relays"}));
    EXPECT_EQ(record.at("relays").as_array().size(), 1u);
  }
  // The share was not disturbed.
  EXPECT_EQ(sender.wait(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace zof::e2e

#ifdef ZOF_WINDOW_MODULE
namespace zof::e2e {
namespace {

// The window's libraries (GTK, WebKitGTK) come in with zof-window.so only
// when a window opens: a terminal command never maps them, and a program
// whose module is missing says so and still runs the terminal commands.
TEST_F(EndToEnd, TerminalCommandsRunWithoutTheWindowLibraries) {
  write_bytes(root() / "a.txt", 10, 1);
  auto [sender, ticket] = send({(root() / "a.txt").string()});
  ASSERT_FALSE(ticket.empty());
  const std::string maps = read_file(fs::path("/proc") / std::to_string(sender->pid()) / "maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;  // the sender's own map, read while it runs
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(maps.find("zof-window.so"), std::string::npos);
  sender->signal(SIGINT);
  EXPECT_EQ(sender->wait(30s), std::optional<int>(130)) << sender->err();  // "interrupted"

  // The program alone, without the module beside it.
  const fs::path alone = root() / "alone" / "zof";
  fs::create_directories(alone.parent_path());
  fs::copy_file(ZOF_BINARY, alone);
  fs::permissions(alone, fs::perms::owner_exec, fs::perm_options::add);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 1, "zof: the window could not be loaded ("},
      {{"zof://receive?ticket=x"}, 1, "zof-window.so"},
      {{"--version"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{alone.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string n = "alone-" + std::to_string(++runs_);
    ChildProcess p(argv, env_for("alone"), root() / (n + ".out"), root() / (n + ".err"));
    EXPECT_EQ(p.wait(60s), std::optional<int>(c.code)) << p.err();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    if (c.code == 0) {
      EXPECT_EQ(p.out(), std::string(ZOF_VERSION) + "\n");
    }
  }
}

}  // namespace
}  // namespace zof::e2e
#endif
