/*
 * Turns a network report into the texts, numbers and ordered rows of a diagnostics record, and the
 * finished record into JSON. The functions hold no state and treat a missing report as a normal
 * input. Relay rows take their milliseconds from whole_millis before they are sorted, so ordering
 * sees rounded values.
 */
#include "app/diagnostics/diagnostics_record.hpp"

#include <algorithm>
#include <chrono>

namespace zof::diagnostics {

std::string nat_type(const std::optional<net::NetReport>& report) {
  if (!report) return "Unknown";
  if (!report->udp_v4 && !report->udp_v6) return "Not measured";
  // A mapping that was not measured counts as not varying, so UDP with both values unset gives
  // "Cone NAT".
  const bool varies = report->mapping_varies_v4.value_or(false) || report->mapping_varies_v6.value_or(false);
  return varies ? "Symmetric NAT" : "Cone NAT";
}

// Zero and negative durations give 0, which keeps the unsigned casts below from wrapping. 2 s +
// 345678901 ns becomes 2 * 1000 + 345 = 2345.
std::uint64_t whole_millis(net::Duration d) {
  if (d <= net::Duration::zero()) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

std::vector<RelayRow> relay_rows(const std::vector<std::string>& relays, const std::optional<net::NetReport>& report) {
  std::vector<RelayRow> rows;
  rows.reserve(relays.size());
  for (const std::string& url : relays) {
    RelayRow row{url, std::nullopt, false};
    if (report) {
      for (const net::RelayLatency& l : report->latencies) {
        if (l.url != url) continue;
        const std::uint64_t ms = whole_millis(l.latency);
        if (!row.latency_ms || ms < *row.latency_ms) row.latency_ms = ms;
      }
      // Exact text comparison: a URL differing only in its trailing slash is not preferred.
      row.preferred = report->preferred_relay && *report->preferred_relay == url;
    }
    rows.push_back(std::move(row));
  }
  // Stability keeps input order for equal rows: 12.1 ms and 12.9 ms are both 12 here and do not
  // swap.
  std::stable_sort(rows.begin(), rows.end(), [](const RelayRow& a, const RelayRow& b) {
    if (a.preferred != b.preferred) return a.preferred;
    if (a.latency_ms.has_value() != b.latency_ms.has_value()) return a.latency_ms.has_value();
    if (a.latency_ms && b.latency_ms) return *a.latency_ms < *b.latency_ms;
    return false;
  });
  return rows;
}

json::object to_json(const DiagnosticsRecord& r) {
  json::object o;
  o["nodeId"] = r.node_id;
  o["relayReachable"] = r.relay_reachable;
  o["natType"] = r.nat_type;
  if (r.home_relay) {
    o["homeRelay"] = *r.home_relay;
  } else {
    o["homeRelay"] = nullptr;
  }
  json::array rows;
  for (const RelayRow& row : r.relays) {
    json::object j;
    j["url"] = row.url;
    if (row.latency_ms) {
      j["latencyMs"] = *row.latency_ms;
    } else {
      j["latencyMs"] = nullptr;
    }
    j["preferred"] = row.preferred;
    rows.push_back(std::move(j));
  }
  o["relays"] = std::move(rows);
  return o;
}

}  // namespace zof::diagnostics
