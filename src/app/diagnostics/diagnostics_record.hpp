// The record get_diagnostics answers, and the rules that build it from the
// network report: the NAT type text and the relay rows. Pure, so that the
// rules are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "net/net_report.hpp"

namespace zof::diagnostics {

struct RelayRow {
  std::string url;
  std::optional<std::uint64_t> latency_ms;
  bool preferred = false;

  bool operator==(const RelayRow&) const = default;
};

struct DiagnosticsRecord {
  std::string node_id;  // 64 lower-case hex digits
  bool relay_reachable = false;
  std::string nat_type;
  std::optional<std::string> home_relay;
  std::vector<RelayRow> relays;
};

// "Unknown" without a report; with UDP over either family "Symmetric NAT"
// when the mapping is known to vary over either, else "Cone NAT"; without
// UDP "Not measured".
std::string nat_type(const std::optional<net::NetReport>& report);

// Whole milliseconds, rounded down.
std::uint64_t whole_millis(net::Duration d);

// One row per relay of `relays` (the relay set, in its order): its smallest
// latency in the report (any method), whether the report prefers it; then
// sorted, stably: the preferred row, rows with a latency by latency, rows
// without one.
std::vector<RelayRow> relay_rows(const std::vector<std::string>& relays, const std::optional<net::NetReport>& report);

// {"nodeId", "relayReachable", "natType", "homeRelay", "relays"}, each row
// {"url", "latencyMs", "preferred"}, keys in this order.
json::object to_json(const DiagnosticsRecord& record);

}  // namespace zof::diagnostics
