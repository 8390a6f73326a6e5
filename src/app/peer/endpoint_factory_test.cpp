/*
 * Checks how environment variables become endpoint settings, and how an endpoint is bound from
 * them. The reader tests pass fake_env, which looks names up in the table that the living EnvScope
 * has put in g_env. The relay and bind tests run the real coroutines on a Runtime and set real
 * process variables through ProcessEnv, since choose_relays() and bind_endpoint() take no reader.
 * Captured stderr shows which branch was taken.
 */
#include "app/peer/endpoint_factory.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <map>

namespace zof::peer {
namespace {

using namespace std::chrono_literals;

// A fake environment for the readers, one table per test case.
using Vars = std::map<std::string, std::string>;
// Global because fake_env is a plain function and has nowhere else to find its table. It is null
// outside an EnvScope, so fake_env may only be called while one is alive.
Vars* g_env = nullptr;
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env->find(name);
  if (it == g_env->end()) return std::nullopt;
  return it->second;
}

// Owns the table and publishes its address for its lifetime. The destructor sets null, not the
// previous table, so scopes must follow one another and not nest; the tests below give each one
// its own block.
struct EnvScope {
  explicit EnvScope(std::map<std::string, std::string> vars) : vars_(std::move(vars)) { g_env = &vars_; }
  ~EnvScope() { g_env = nullptr; }
  std::map<std::string, std::string> vars_;
};

using ProcessEnv = testkit::ScopedEnv;

// A blank value counts as unset and gives port 7823 silently, while a bad value gives no fixed
// port and one log line. Surrounding whitespace is trimmed, the three-byte UTF-8 space U+3000
// included, and one plus sign is accepted. 65535 is the largest port; 0 is refused like 65536.
TEST(FixedPort, ReadsTheVariableStrictly) {
  struct Case {
    std::optional<std::string> value;
    FixedPort expected;
    const char* logged;  // the expected diagnostic line, if any
  } cases[] = {
      {std::nullopt, 7823, nullptr},
      {"", 7823, nullptr},
      {"   ", 7823, nullptr},
      {" 9000 ", 9000, nullptr},
      {"+9000", 9000, nullptr},
      {"\xE3\x80\x80" "65535\t", 65535, nullptr},
      {"0", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"0\"\n"},
      {"-1", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"-1\"\n"},
      {"65536", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"65536\"\n"},
      {"90 00", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"90 00\"\n"},
      {"abc", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"abc\"\n"},
      {"+", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"+\"\n"},
      {"++1", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"++1\"\n"},
      {"1\"\\\x01", std::nullopt, "zof: ignoring unparseable ZOF_PORT \"1\\\"\\\\\\u{1}\"\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset variable stays out of the table, which keeps it a different case from one set to
    // the empty string.
    if (c.value) vars["ZOF_PORT"] = *c.value;
    EnvScope env(vars);
    testing::internal::CaptureStderr();
    FixedPort port = read_fixed_port(fake_env);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(port, c.expected) << c.value.value_or("(unset)");
    // The whole output is compared, so a stray extra line fails as well as a missing one.
    EXPECT_EQ(err, c.logged ? c.logged : "") << c.value.value_or("(unset)");
  }
}

TEST(CustomRelays, SkipsBlankPiecesAndLogsBadOnes) {
  {
    // Four pieces: a blank, a good URL with spaces around it, a bad one, and the blank after the
    // last comma. Only the bad one is logged.
    EnvScope env(Vars{{"ZOF_RELAY_URL", " , https://relay.one:8443 ,not a url,"}});
    testing::internal::CaptureStderr();
    auto urls = read_custom_relays(fake_env);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(urls, std::vector<std::string>{"https://relay.one:8443/"});
    EXPECT_EQ(err, "zof: ignoring unparseable relay URL \"not a url\"\n");
  }
  {
    // Nothing but separators counts as no custom relays, which is what sends choose_relays() on to
    // its probe.
    EnvScope env(Vars{{"ZOF_RELAY_URL", " , ,, "}});
    EXPECT_TRUE(read_custom_relays(fake_env).empty());
  }
  {
    EnvScope env(Vars{{"ZOF_RELAY_URL", "https://b.example/,https://a.example/,https://b.example"}});
    auto urls = read_custom_relays(fake_env);
    EXPECT_EQ(urls.size(), 3u);  // input order, duplicates kept until the set is made
    // Parsing gives both spellings of b.example the same trailing slash, so the set can merge
    // them: three URLs in, two out, sorted.
    EXPECT_EQ(make_relay_set(urls), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  }
}

TEST(Proxy, FirstParseableVariableWinsAndCgiIgnoresHttpProxy) {
  {
    // The bad HTTP_PROXY is passed over, and http_proxy is taken before https_proxy.
    EnvScope env(Vars{{"HTTP_PROXY", "::bad"}, {"http_proxy", "http://p1:3128"}, {"https_proxy", "http://p2:1"}});
    EXPECT_EQ(read_proxy(fake_env), "http://p1:3128/");
  }
  {
    // In a CGI program a request's Proxy header arrives as HTTP_PROXY. REQUEST_METHOD marks such a
    // program, so that variable is skipped and HTTPS_PROXY is used.
    EnvScope env(Vars{{"HTTP_PROXY", "http://header-set:1"}, {"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://p3:2"}});
    EXPECT_EQ(read_proxy(fake_env), "http://p3:2/");
  }
  {
    EnvScope env(Vars{});
    EXPECT_EQ(read_proxy(fake_env), std::nullopt);
  }
}

using testkit::run;

#ifdef ZOF_TEST_HOOKS
TEST(RelayChoice, ProbeDecidesBetweenOursAloneAndOursPlusPublic) {
  Runtime rt(2);
  ProcessEnv env;
  // A custom relay would make choose_relays() return before it probes.
  env.unset("ZOF_RELAY_URL");
  env.set("ZOF_TEST_BUILTIN_RELAY_URL", "https://127.0.0.1/");

  asio::io_context io;
  // Port 0 lets the system pick a free one. The system completes connections to a listening socket
  // by itself, so the probe succeeds though nothing here accepts or runs io.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  env.set("ZOF_TEST_PROBE_PORT", std::to_string(listener.local_endpoint().port()));
  testing::internal::CaptureStderr();
  auto reachable = run(rt, choose_relays());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reachable, std::vector<std::string>{"https://127.0.0.1/"});
  EXPECT_EQ(err, "zof: relay reachable, homing to ours alone\n");

  listener.close();  // now the port refuses connections
  testing::internal::CaptureStderr();
  auto unreachable = run(rt, choose_relays());
  err = testing::internal::GetCapturedStderr();
  auto expected = default_public_relays();
  expected.push_back("https://127.0.0.1/");
  EXPECT_EQ(unreachable, make_relay_set(expected));
  // Only the start is compared, because the line goes on with the relay list fixed at build time.
  EXPECT_EQ(err.rfind("zof: relay unreachable, using ours plus", 0), 0u) << err;
}
#endif

TEST(BindEndpoint, FixedPortTakenFallsBackToRandomPorts) {
  Runtime rt(2);
  ProcessEnv env;
  env.set("ZOF_RELAY_URL", "https://127.0.0.1:1/");  // custom relays: no probe

  // Hold a port on all IPv4 interfaces, as another program would.
  asio::io_context io;
  // The constructor binds at once and the socket lives to the end of the test, so the port stays
  // taken during both bind attempts.
  asio::ip::udp::socket holder(io, {asio::ip::udp::v4(), 0});
  std::uint16_t taken = holder.local_endpoint().port();

  testing::internal::CaptureStderr();
  auto bound = run(rt, bind_endpoint(taken));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  EXPECT_EQ(bound->fixed_port_in_use, std::nullopt);
  EXPECT_NE(err.find("zof: fixed UDP port unavailable ("), std::string::npos) << err;
  EXPECT_NE(err.find("); using a random port\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("listening on fixed UDP port"), std::string::npos);
  for (const SocketAddr& s : bound->endpoint->bound_sockets()) EXPECT_NE(s.port, taken);
  run(rt, bound->endpoint->close(1s));
}

TEST(BindEndpoint, FreeFixedPortIsUsedAndReported) {
  Runtime rt(2);
  ProcessEnv env;
  env.set("ZOF_RELAY_URL", "https://127.0.0.1:1/");
  // Find a port that is free on IPv4 and IPv6 right now.
  std::uint16_t port;
  {
    asio::io_context io;
    // Where IPv6 sockets also cover IPv4 by default, a port given to this one is free in both
    // families. The block closes it again before bind_endpoint() asks for the port.
    asio::ip::udp::socket probe(io, {asio::ip::udp::v6(), 0});
    port = probe.local_endpoint().port();
  }
  testing::internal::CaptureStderr();
  auto bound = run(rt, bind_endpoint(port));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  EXPECT_EQ(bound->fixed_port_in_use, port);
  EXPECT_NE(err.find("zof: listening on fixed UDP port " + std::to_string(port) +
                     " (forward it for direct connections)\n"),
            std::string::npos)
      << err;
  // A second endpoint on the same fixed port takes the fallback.
  testing::internal::CaptureStderr();
  // The first endpoint is still open here and holds the port.
  auto second = run(rt, bind_endpoint(port));
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->fixed_port_in_use, std::nullopt);
  EXPECT_NE(err.find("fixed UDP port unavailable"), std::string::npos);
  // Two binds in one process still give two identities.
  EXPECT_NE(bound->endpoint->id(), second->endpoint->id());
  run(rt, second->endpoint->close(1s));
  run(rt, bound->endpoint->close(1s));
}

}  // namespace
}  // namespace zof::peer
