#include "relay/net_report_build.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace zof::relay {

using net::RelayLatency;

namespace {

// Whether the mapping varies with the destination, from the answers of one
// family: unknown with fewer than two destinations, else whether any two
// destinations saw different public addresses.
std::optional<bool> varies(const std::vector<const AddrSample*>& samples) {
  std::map<SocketAddr, SocketAddr> by_destination;
  for (const AddrSample* s : samples) by_destination.emplace(s->destination, s->mapped);
  if (by_destination.size() < 2) return std::nullopt;
  const SocketAddr& first = by_destination.begin()->second;
  return std::any_of(by_destination.begin(), by_destination.end(),
                     [&](const auto& kv) { return kv.second != first; });
}

}  // namespace

net::NetReport build_net_report(const std::vector<std::string>& set_urls, const std::vector<HttpsSample>& https,
                                const std::vector<AddrSample>& addr) {
  net::NetReport r;
  std::vector<const AddrSample*> v4, v6;
  for (const AddrSample& s : addr) (s.destination.is_v4() ? v4 : v6).push_back(&s);
  r.udp_v4 = !v4.empty();
  r.udp_v6 = !v6.empty();
  r.mapping_varies_v4 = varies(v4);
  r.mapping_varies_v6 = varies(v6);
  if (!v4.empty()) r.global_v4 = v4.front()->mapped;
  if (!v6.empty()) r.global_v6 = v6.front()->mapped;

  // The smallest value per relay and method, listed in set order.
  auto keep = [&](const std::string& url, RelayLatency::Method m, std::chrono::steady_clock::duration d) {
    auto it = std::find_if(r.latencies.begin(), r.latencies.end(),
                           [&](const RelayLatency& l) { return l.url == url && l.method == m; });
    if (it == r.latencies.end()) {
      r.latencies.push_back(RelayLatency{url, m, d});
    } else if (d < it->latency) {
      it->latency = d;
    }
  };
  for (const std::string& url : set_urls) {
    for (const HttpsSample& s : https) {
      if (s.url == url) keep(url, RelayLatency::Method::Https, s.round_trip);
    }
    for (const AddrSample& s : addr) {
      if (s.url != url) continue;
      keep(url, s.destination.is_v4() ? RelayLatency::Method::AddrDiscoveryV4 : RelayLatency::Method::AddrDiscoveryV6,
           s.round_trip);
    }
  }
  // Preferred: the lowest latency of any method; the first in set order on a tie.
  std::optional<std::chrono::steady_clock::duration> best;
  for (const std::string& url : set_urls) {
    for (const RelayLatency& l : r.latencies) {
      if (l.url != url) continue;
      if (!best || l.latency < *best) {
        best = l.latency;
        r.preferred_relay = url;
      }
    }
  }
  return r;
}

std::vector<SocketAddr> public_addresses(const std::vector<AddrSample>& addr) {
  std::vector<SocketAddr> out;
  for (const AddrSample& s : addr) {
    if (std::find(out.begin(), out.end(), s.mapped) == out.end()) out.push_back(s.mapped);
  }
  return out;
}

}  // namespace zof::relay
