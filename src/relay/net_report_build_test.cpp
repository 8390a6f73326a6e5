// The network report's rules, from hand-made measurements.
#include "relay/net_report_build.hpp"

#include <gtest/gtest.h>

namespace zof::relay {
namespace {

using namespace std::chrono_literals;
using Method = net::RelayLatency::Method;

const std::string kA = "https://a.example/", kB = "https://b.example/";
// The same address with two ports: these count as two destinations, as when one relay answers on
// both of its UDP ports.
const SocketAddr kA1 = SocketAddr::v4({203, 0, 113, 2}, 7842), kA2 = SocketAddr::v4({203, 0, 113, 2}, 7843);
const SocketAddr kB1 = SocketAddr::v4({203, 0, 113, 3}, 7842);
const SocketAddr kA6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7842);
// Differs from kMapped2 in the port alone, which is enough for a mapping to count as different.
const SocketAddr kMapped = SocketAddr::v4({198, 51, 100, 9}, 40000);
const SocketAddr kMapped2 = SocketAddr::v4({198, 51, 100, 9}, 40001);
const SocketAddr kMapped6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 5);

// Runs a table of address samples without HTTPS samples. In the expected values nullopt means
// "cannot tell", which is distinct from false, "two destinations agreed".
TEST(NetReportBuild, MappingVariesOnlyWhenTwoDestinationsDisagree) {
  struct Case {
    const char* what;
    std::vector<AddrSample> addr;
    bool udp_v4, udp_v6;
    std::optional<bool> varies_v4, varies_v6;
  } cases[] = {
      {"nothing answered", {}, false, false, std::nullopt, std::nullopt},
      {"one destination: unknown", {{kA, kA1, kMapped, 5ms}}, true, false, std::nullopt, std::nullopt},
      {"two ports, one mapping", {{kA, kA1, kMapped, 5ms}, {kA, kA2, kMapped, 6ms}}, true, false, false, std::nullopt},
      {"two relays, two mappings", {{kA, kA1, kMapped, 5ms}, {kB, kB1, kMapped2, 6ms}}, true, false, true,
       std::nullopt},
      {"one destination answering twice alike is one destination",
       {{kA, kA1, kMapped, 5ms}, {kA, kA1, kMapped, 7ms}}, true, false, std::nullopt, std::nullopt},
      {"IPv6 alone", {{kA, kA6, kMapped6, 5ms}}, false, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The text in c.what names the failing row in the output.
    auto r = build_net_report({kA, kB}, {}, c.addr);
    EXPECT_EQ(r.udp_v4, c.udp_v4) << c.what;
    EXPECT_EQ(r.udp_v6, c.udp_v6) << c.what;
    EXPECT_EQ(r.mapping_varies_v4, c.varies_v4) << c.what;
    EXPECT_EQ(r.mapping_varies_v6, c.varies_v6) << c.what;
  }
}

TEST(NetReportBuild, LatenciesOncePerRelayAndMethodAndThePreferredRelay) {
  // The HTTPS samples name kB first to show that set order, not sample order, decides the listing.
  // For kA, 20 ms beats 25 ms, and its two ports share one IPv4 entry in which 4 ms replaces 9 ms.
  auto r = build_net_report({kA, kB}, {{kB, 30ms}, {kA, 20ms}, {kA, 25ms}},
                            {{kA, kA1, kMapped, 9ms}, {kA, kA2, kMapped, 4ms}, {kB, kB1, kMapped, 4ms}});
  // Comparing whole vectors checks the order as well as the values.
  EXPECT_EQ(r.latencies, (std::vector<net::RelayLatency>{{kA, Method::Https, 20ms},
                                                         {kA, Method::AddrDiscoveryV4, 4ms},
                                                         {kB, Method::Https, 30ms},
                                                         {kB, Method::AddrDiscoveryV4, 4ms}}));
  // A tie at 4 ms: the first in set order.
  EXPECT_EQ(r.preferred_relay, kA);
  EXPECT_EQ(r.global_v4, kMapped);
  // An HTTPS round trip alone is enough to choose a relay, while no measurement at all leaves the
  // choice empty.
  EXPECT_EQ(build_net_report({kA, kB}, {{kB, 1ms}}, {}).preferred_relay, kB);
  EXPECT_EQ(build_net_report({kA, kB}, {}, {}).preferred_relay, std::nullopt);
  // kMapped is seen first and third but listed once, at its first position.
  EXPECT_EQ(public_addresses({{kA, kA1, kMapped, 1ms}, {kB, kB1, kMapped2, 1ms}, {kA, kA2, kMapped, 1ms}}),
            (std::vector<SocketAddr>{kMapped, kMapped2}));
}

}  // namespace
}  // namespace zof::relay
