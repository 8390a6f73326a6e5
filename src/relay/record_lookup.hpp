// Discovery by endpoint id through the relays: the endpoint's signed record
// is PUT to every relay of its set (again before it expires, and whenever the
// address changes), and a lookup GETs the id's record from every relay of
// the set at once, handing on each one whose signature and freshness check
// out (net/address_lookup.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/address_lookup.hpp"

namespace zof::relay {

struct RecordLookupOptions {
  // Where to publish and where to look; empty: the endpoint's relay set.
  std::vector<std::string> publish_urls;
  std::vector<std::string> lookup_urls;
  // How long a published record is valid, and how often it is published
  // again while nothing changes.
  std::chrono::seconds ttl{600};
  std::chrono::seconds republish{240};
  // One HTTPS request's limit.
  std::chrono::milliseconds request_limit{5000};
};

net::AddressLookupFactory record_lookup_factory(RecordLookupOptions options = {});

}  // namespace zof::relay
