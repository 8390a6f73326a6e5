// get_diagnostics for real: its own endpoint, a real zof-relay on loopback,
// or relays that cannot be reached at all.
#include "app/diagnostics/run_diagnostics.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

#include <cstdlib>
#include <map>

#include "app/diagnostics/diagnostics_service.hpp"
#include "relay/test_support.hpp"
#include "testing/run.hpp"

namespace zof::diagnostics {
namespace {

using namespace std::chrono_literals;

using ProcessEnv = testkit::ScopedEnv;

using testkit::run;

TEST(Diagnostics, AReachableRelayGivesEveryField) {
  relay::test::SharedPki::get();
  relay::test::RelayProcess relay;
  ProcessEnv env;
  env.set("ZOF_RELAY_URL", relay.url());
  env.set("ZOF_PORT", "0");
  Runtime rt(2);
  auto service = make_diagnostics_service();
  auto answer = run(rt, service->run());
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  const json::object& o = *answer;
  const std::string url = relay.url() + "/";  // as the relay set spells it
  EXPECT_EQ(o.at("nodeId").as_string().size(), 64u);
  EXPECT_EQ(o.at("relayReachable"), true);
  // Loopback has no NAT: two ports of the relay saw one mapping.
  EXPECT_EQ(o.at("natType"), "Cone NAT");
  EXPECT_EQ(o.at("homeRelay"), url.c_str());
  const auto& rows = o.at("relays").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("url"), url.c_str());
  EXPECT_TRUE(rows[0].at("latencyMs").is_number());
  EXPECT_EQ(rows[0].at("preferred"), true);
  // A second run is another endpoint.
  auto again = run(rt, service->run());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->at("nodeId"), o.at("nodeId"));
}

TEST(Diagnostics, NoRelayReachableDegradesWithinItsWaits) {
  ProcessEnv env;
  // Two custom relays nothing listens for; listed exactly, in set order.
  env.set("ZOF_RELAY_URL", "https://127.0.0.1:2/, https://127.0.0.1:1/");
  env.set("ZOF_PORT", "0");
  Runtime rt(2);
  DiagnosticsTimings t;
  t.online_wait = 3s;
  auto record = run(rt, run_diagnostics(t));
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  EXPECT_FALSE(record->relay_reachable);
  EXPECT_TRUE(record->nat_type == "Not measured" || record->nat_type == "Unknown") << record->nat_type;
  EXPECT_EQ(record->home_relay, std::nullopt);
  EXPECT_EQ(record->relays, (std::vector<RelayRow>{{"https://127.0.0.1:1/", std::nullopt, false},
                                                     {"https://127.0.0.1:2/", std::nullopt, false}}));
}

}  // namespace
}  // namespace zof::diagnostics
