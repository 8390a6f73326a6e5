// The one factory for peer-to-peer endpoints: relay choice, fixed or random
// UDP port, the accepted ALPNs. Sharing, receiving and diagnostics each get a
// fresh endpoint with a new identity from here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/peer/endpoint_config.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "net/endpoint.hpp"

namespace zof::peer {

// The blob transfer protocol's ALPN, then the completion ping's.
inline constexpr std::string_view kBlobsAlpn = "blobs/4";
inline constexpr std::string_view kDoneAlpn = "zof/done/0";

// The built-in relay server and the default public relay set, fixed at build
// time (tests may point the built-in relay elsewhere through a test hook).
std::string builtin_relay_url();
std::vector<std::string> default_public_relays();

struct BoundEndpoint {
  std::shared_ptr<net::Endpoint> endpoint;
  // Present only when the endpoint really listens on the requested fixed port.
  std::optional<std::uint16_t> fixed_port_in_use;
};

// True when a TCP connection to the built-in relay's host on port 443 opens
// within 2 s (connect) / 4 s (overall, including name resolution, which runs
// on the blocking pool).
Task<bool> probe_builtin_relay();

// The custom relays when ZOF_RELAY_URL names any; otherwise the built-in
// relay alone when the probe reaches it, else the built-in relay plus the
// default public set.
Task<std::vector<std::string>> choose_relays();

// True when some relay of the set choose_relays() picks answers its latency
// probe within `limit` (all of them asked at once): whether an endpoint made
// now could be reached from another network by its id alone.
Task<bool> any_relay_answers(std::chrono::milliseconds limit);

Task<Result<BoundEndpoint>> bind_endpoint(FixedPort fixed_port);
Task<Result<BoundEndpoint>> bind_endpoint_from_env();

}  // namespace zof::peer
