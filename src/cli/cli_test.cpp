#include "cli/cli.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "app/ticket/ticket.hpp"

namespace zof::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "zof");
  std::ostringstream out, err;
  int code = run(args, {out, err});
  return {code, out.str(), err.str()};
}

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

  auto good = run_cli({"inspect", " " + text + "\n"});
  EXPECT_EQ(good.code, kExitOk);
  EXPECT_EQ(good.out.rfind("{\"fingerprint\":\"" + to_hex(t.endpoint_id) + "\"", 0), 0u) << good.out;
  EXPECT_TRUE(good.err.empty());

  auto bad = run_cli({"inspect", text.substr(0, text.size() - 1)});
  EXPECT_EQ(bad.code, kExitFailure);
  EXPECT_EQ(bad.err, std::string(ticket::kBadTicketMessage) + "\n");
  EXPECT_TRUE(bad.out.empty());

  EXPECT_EQ(run_cli({"inspect"}).code, kExitUsage);
}

}  // namespace
}  // namespace zof::cli
