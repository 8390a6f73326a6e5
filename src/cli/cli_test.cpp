/*
 * These tests drive the terminal front end through run(), the same entry point main() uses, and
 * check exit codes and exact output text. run_cli supplies the program name and collects both
 * streams in memory, so no process is started for a subcommand. Tickets are built from a fresh key
 * pair, which is why libsodium is initialised first. The Progress tests call the formatting
 * functions and RateMeter directly, with made-up times instead of waiting.
 */
#include "cli/cli.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/ticket/ticket.hpp"
#include "cli/progress.hpp"

namespace zof::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Puts "zof" in front because run() expects a full argv, program name included. The streams live
// in this function, so their text is copied into the Outcome before they go.
Outcome run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "zof");
  std::ostringstream out, err;
  int code = run(args, {out, err});
  return {code, out.str(), err.str()};
}

// A call with no arguments counts as a usage error here, and an unknown command must be named in
// the error text.
TEST(Cli, HelpVersionAndUnknownCommands) {
  auto help = run_cli({"--help"});
  EXPECT_EQ(help.code, kExitOk);
  EXPECT_NE(help.out.find("inspect TICKET"), std::string::npos);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  EXPECT_EQ(run_cli({"--version"}).out, "0.1.0\n");
  EXPECT_EQ(run_cli({}).code, kExitUsage);
  auto unknown = run_cli({"frobnicate"});
  EXPECT_EQ(unknown.code, kExitUsage);
  EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos);
}

TEST(Cli, InspectPrintsInfoOrTheTicketMessage) {
  ASSERT_GE(sodium_init(), 0);
  ticket::Ticket t;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(t.endpoint_id.data(), sk);
  t.hash.fill(7);
  std::string text = ticket::format_ticket(t);

  // The blank in front and the newline behind stand for a sloppy paste; the ticket must still be
  // accepted.
  auto good = run_cli({"inspect", " " + text + "\n"});
  EXPECT_EQ(good.code, kExitOk);
  // rfind with position 0 can match only at the start, so this is a prefix test: the fingerprint
  // has to be the first JSON field, in hex.
  EXPECT_EQ(good.out.rfind("{\"fingerprint\":\"" + to_hex(t.endpoint_id) + "\"", 0), 0u) << good.out;
  EXPECT_TRUE(good.err.empty());

  // One missing character at the end is enough to make the ticket invalid; the message goes to
  // stderr and stdout stays empty.
  auto bad = run_cli({"inspect", text.substr(0, text.size() - 1)});
  EXPECT_EQ(bad.code, kExitFailure);
  std::string expected(ticket::kBadTicketMessage);
  expected += '\n';  // (operator+ here trips g++ 12's -Warray-bounds false positive)
  EXPECT_EQ(bad.err, expected);
  EXPECT_TRUE(bad.out.empty());

  EXPECT_EQ(run_cli({"inspect"}).code, kExitUsage);
}

using testkit::TempDir;

TEST(Cli, CacheShowsAndClearsTheTransferCache) {
  TempDir tmp;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  // The folder layout must match what the cache command looks for below XDG_DATA_HOME; the single
  // entry holds 1234 bytes, the number expected in both JSON answers.
  auto entry = tmp.path() / "com.tolva.zof" / "blobs" / "ticket-abc";
  std::filesystem::create_directories(entry);
  std::ofstream(entry / "data") << std::string(1234, 'x');

  auto info = run_cli({"cache"});
  EXPECT_EQ(info.code, kExitOk);
  EXPECT_EQ(info.out, "{\"bytes\":1234,\"caches\":1}\n");
  auto cleared = run_cli({"cache", "clear"});
  EXPECT_EQ(cleared.code, kExitOk);
  EXPECT_EQ(cleared.out, "{\"freedBytes\":1234,\"removed\":1}\n");
  // The entry's folder itself has to go, not just its data file, or the next count would still see
  // it.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(run_cli({"cache"}).out, "{\"bytes\":0,\"caches\":0}\n");
  EXPECT_EQ(run_cli({"cache", "wipe"}).code, kExitUsage);

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables unset there is no data folder to derive. The unsetting lasts for the rest
  // of the process.
  auto no_home = run_cli({"cache"});
  EXPECT_EQ(no_home.code, kExitFailure);
  EXPECT_EQ(no_home.err, "cannot locate app data: HOME is not set\n");
}

TEST(Cli, QrPrintsTheTicketOfAPicture) {
  ASSERT_GE(sodium_init(), 0);
  ticket::Ticket t;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(t.endpoint_id.data(), sk);
  t.hash.fill(3);
  std::string text = ticket::format_ticket(t);
  TempDir tmp;
  auto png = tmp.path() / "code.png";
  std::string cmd = "qrencode -s 4 -o '" + png.string() + "' 'https://zof.example/receive#" + text + "'";
  // Any non-zero result from the shell command skips the test, as there is then no picture to
  // decode.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "qrencode is not installed";
  auto good = run_cli({"qr", png.string()});
  EXPECT_EQ(good.code, kExitOk);
  EXPECT_EQ(good.out, text + "\n");

  // The .png name is kept on purpose: the content decides, not the extension.
  std::ofstream(tmp.path() / "text.png") << "not a picture";
  auto bad = run_cli({"qr", (tmp.path() / "text.png").string()});
  EXPECT_EQ(bad.code, kExitFailure);
  EXPECT_EQ(bad.err, "Couldn't read that image (PNG, JPEG, or GIF).\n");
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(run_cli({"qr"}).code, kExitUsage);
}

TEST(Progress, LineAndDurations) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  // The cases sit on the format's borders: 3723 s is 1 h, 2 min and 3 s, and 100 hours is the
  // first value without a figure.
  for (const Case& c : {Case{0, "0:00"}, Case{7, "0:07"}, Case{754, "12:34"}, Case{3723, "1:02:03"},
                        Case{99 * 3600 + 59 * 60 + 59, "99:59:59"}, Case{100 * 3600, "--:--"}}) {
    EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
  }
  ProgressView v;
  v.total = 0;
  EXPECT_EQ(format_progress(v, 4), "[####] 100%  0 B / 0 B") << "an empty share is complete";
  v.done = 1 << 20;
  v.total = 2 << 20;
  EXPECT_EQ(format_progress(v, 4), "[##--]  50%  1.0 MB / 2.0 MB");
  v.rate = 512.0 * 1024;
  v.path = "relayed";
  // 1 MB is left at 512 KB/s, which gives the 2 seconds shown.
  EXPECT_EQ(format_progress(v, 4), "[##--]  50%  1.0 MB / 2.0 MB  512.0 KB/s  0:02 left  relayed");
  v.done = 3 << 20;  // more than announced never overflows the bar
  EXPECT_EQ(format_progress(v, 4).substr(0, 11), "[####] 100%");
}

TEST(Progress, RateSettlesOnTheTransferRate) {
  RateMeter m;
  auto t = RateMeter::Clock::now();
  m.sample(0, t);
  EXPECT_FALSE(m.rate().has_value());
  // This sample is dropped without moving the baseline, so the loop's first sample is still
  // measured from 0 bytes at t.
  m.sample(100, t + std::chrono::milliseconds(100));
  EXPECT_FALSE(m.rate().has_value()) << "too short an interval to measure";
  for (int i = 1; i <= 40; ++i) m.sample(static_cast<std::uint64_t>(i) * 1'000'000, t + i * std::chrono::seconds(1));
  ASSERT_TRUE(m.rate().has_value());
  EXPECT_NEAR(*m.rate(), 1'000'000.0, 1'000.0);
}

}  // namespace
}  // namespace zof::cli
