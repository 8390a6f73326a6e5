// Turns one round of measurements into a NetReport (net/net_report.hpp): the
// HTTPS round trips and the address-discovery answers from the relays of the
// set. Pure, so that its rules are tested on their own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/socket_addr.hpp"
#include "net/net_report.hpp"

namespace zof::relay {

struct HttpsSample {
  std::string url;
  std::chrono::steady_clock::duration round_trip{};
};

// One answered probe: which relay, which of its UDP destinations (address
// and port), the public address it saw, and the round trip.
struct AddrSample {
  std::string url;
  SocketAddr destination;
  SocketAddr mapped;
  std::chrono::steady_clock::duration round_trip{};
};

// set_urls: the relay set in its order (for ties and for the order of the
// latencies). A relay appears once per method, with its smallest value.
net::NetReport build_net_report(const std::vector<std::string>& set_urls, const std::vector<HttpsSample>& https,
                                const std::vector<AddrSample>& addr);

// Every public address the samples name, each once, in first-seen order.
std::vector<SocketAddr> public_addresses(const std::vector<AddrSample>& addr);

}  // namespace zof::relay
