// The relay path of the peer-to-peer endpoint: a RelayTransport (see
// net/relay_transport.hpp) backed by a RelayPool.
#pragma once

#include "net/relay_transport.hpp"
#include "relay/client.hpp"

namespace zof::relay {

// A factory for EndpointConfig::relay_transport. `timings` carries the
// client's time limits and queue size (url, proxy, id and signer come from
// the RelayContext).
net::RelayTransportFactory relay_transport_factory(ClientOptions timings = {});

}  // namespace zof::relay
