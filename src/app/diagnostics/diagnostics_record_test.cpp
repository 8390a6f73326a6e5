// The rules of the diagnostics record: NAT type texts and relay rows.
#include "app/diagnostics/diagnostics_record.hpp"

#include <gtest/gtest.h>

namespace zof::diagnostics {
namespace {

using namespace std::chrono_literals;
using Method = net::RelayLatency::Method;

// The trailing slash matters: the last RelayRows case uses the first URL without it and must find
// no match.
constexpr const char* kA = "https://a.example/";
constexpr const char* kB = "https://b.example/";
constexpr const char* kC = "https://c.example/";

// Sets UDP over IPv4 only, whatever the IPv6 argument says; a varying IPv6 mapping therefore
// counts even though udp_v6 was not set.
net::NetReport udp_report(std::optional<bool> varies_v4, std::optional<bool> varies_v6 = std::nullopt) {
  net::NetReport r;
  r.udp_v4 = true;
  r.mapping_varies_v4 = varies_v4;
  r.mapping_varies_v6 = varies_v6;
  return r;
}

TEST(DiagnosticsRecord, NatTypeTexts) {
  // Built by hand because udp_report always turns IPv4 on; this case must reach the mapping check
  // through udp_v6 alone.
  net::NetReport v6_only;
  v6_only.udp_v6 = true;
  v6_only.mapping_varies_v6 = true;
  struct Case {
    const char* what;
    std::optional<net::NetReport> report;
    const char* expected;
  } cases[] = {
      {"no report", std::nullopt, "Unknown"},
      {"no UDP either way", net::NetReport{}, "Not measured"},
      {"UDP, mapping the same for every destination", udp_report(false), "Cone NAT"},
      {"UDP, mapping not measured", udp_report(std::nullopt), "Cone NAT"},
      {"UDP, mapping varies over IPv4", udp_report(true), "Symmetric NAT"},
      {"UDP, mapping varies over IPv6 only", udp_report(false, true), "Symmetric NAT"},
      {"UDP over IPv6 alone, varying", v6_only, "Symmetric NAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(nat_type(c.report), c.expected) << c.what;
}

// The inputs sit just below a boundary: 1999999 ns is one nanosecond short of 2 ms and must still
// give 1. The last value mixes whole seconds with a remainder, so both terms of the sum are
// covered.
TEST(DiagnosticsRecord, WholeMillisecondsRoundDown) {
  EXPECT_EQ(whole_millis(0ms), 0u);
  EXPECT_EQ(whole_millis(999us), 0u);
  EXPECT_EQ(whole_millis(1999999ns), 1u);
  EXPECT_EQ(whole_millis(2s + 345678901ns), 2345u);
}

net::RelayLatency lat(const char* url, Method m, net::Duration d) { return net::RelayLatency{url, m, d}; }

// Each case feeds a relay list and a report to relay_rows and compares the whole result, so the
// order of rows counts as much as their contents.
TEST(DiagnosticsRecord, RelayRows) {
  struct Case {
    const char* what;
    std::vector<std::string> relays;
    std::optional<net::NetReport> report;
    std::vector<RelayRow> expected;
  };
  // Leaves the UDP fields at their defaults, since relay_rows reads only the latencies and the
  // preferred relay.
  auto report = [](std::vector<net::RelayLatency> l, std::optional<std::string> preferred) {
    net::NetReport r;
    r.latencies = std::move(l);
    r.preferred_relay = std::move(preferred);
    return r;
  };
  // Latencies are listed in a different order from the relays where it matters: the equal-latency
  // case measures C, B, A and still expects A, B, C. In the two-method case 12 ms + 900 us beats
  // 40 ms and shows as 12.
  std::vector<Case> cases = {
      {"no report: every row without latency, in relay-set order",
       {kA, kB, kC},
       std::nullopt,
       {{kA, std::nullopt, false}, {kB, std::nullopt, false}, {kC, std::nullopt, false}}},
      {"a relay measured by two methods shows the smaller latency",
       {kA},
       report({lat(kA, Method::Https, 40ms), lat(kA, Method::AddrDiscoveryV4, 12ms + 900us)}, std::nullopt),
       {{kA, 12, false}}},
      {"equal latencies keep relay-set order",
       {kA, kB, kC},
       report({lat(kC, Method::Https, 20ms), lat(kB, Method::Https, 20ms), lat(kA, Method::Https, 20ms)},
              std::nullopt),
       {{kA, 20, false}, {kB, 20, false}, {kC, 20, false}}},
      {"the preferred row first, then by latency, then rows without one",
       {kA, kB, kC},
       report({lat(kA, Method::Https, 30ms), lat(kC, Method::Https, 10ms)}, kA),
       {{kA, 30, true}, {kC, 10, false}, {kB, std::nullopt, false}}},
      {"latencies of relays outside the list are ignored",
       {kB},
       report({lat(kA, Method::Https, 5ms)}, kA),
       {{kB, std::nullopt, false}}},
      {"the preferred relay matches by URL text only",
       {"https://a.example"},
       report({lat(kA, Method::Https, 5ms)}, kA),
       {{"https://a.example", std::nullopt, false}}},
  };
  // The case's text is printed on a mismatch, to tell which entry of the table failed.
  for (const Case& c : cases) EXPECT_EQ(relay_rows(c.relays, c.report), c.expected) << c.what;
}

TEST(DiagnosticsRecord, JsonKeysInOrder) {
  DiagnosticsRecord r;
  r.node_id = std::string(64, 'a');
  r.relay_reachable = true;
  r.nat_type = "Cone NAT";
  r.relays = {{kA, 7, true}, {kB, std::nullopt, false}};
  // Compares serialized text rather than single fields, so a changed key order fails, and so does
  // leaving out a key whose value is null.
  EXPECT_EQ(json::serialize(to_json(r)),
            "{\"nodeId\":\"" + std::string(64, 'a') +
                "\",\"relayReachable\":true,\"natType\":\"Cone NAT\",\"homeRelay\":null,\"relays\":["
                "{\"url\":\"https://a.example/\",\"latencyMs\":7,\"preferred\":true},"
                "{\"url\":\"https://b.example/\",\"latencyMs\":null,\"preferred\":false}]}");
  // The first check ran with home_relay unset and expected null; now the same record must give the
  // URL as a string.
  r.home_relay = kA;
  EXPECT_EQ(to_json(r).at("homeRelay").as_string(), kA);
}

}  // namespace
}  // namespace zof::diagnostics
