// The seam for discovery by endpoint id: how a dial by id alone (a short
// ticket) learns where the peer is, and how an endpoint makes itself known.
//
// An endpoint builds one AddressLookup per factory of its EndpointConfig at
// bind time (the relays' record store, the local network, ...). It calls
// publish() with its own address whenever that changes, and lookup() when it
// dials an EndpointAddr with neither direct addresses nor a relay URL; every
// valid answer of any service is merged into what the path socket knows of
// that peer, so the first one to arrive is used at once. A service must hand
// on only what its endpoint signed (net/endpoint_record.hpp verify_record):
// the QUIC handshake checks the key anyway, but a forged address would still
// send our packets somewhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "net/identity.hpp"
#include "net/types.hpp"

namespace zof::net {

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Our own address, now: publish it (and keep it published). Any thread;
  // never blocks.
  virtual void publish(const EndpointAddr& self) = 0;
  // Looks id up for at most `limit`, pushing every valid answer into
  // `answers`; the service lets go of the sender when it is done. Any thread;
  // never blocks.
  virtual void lookup(const EndpointId& id, Duration limit, QueueSender<EndpointAddr> answers) = 0;
  // Stops for good (idempotent): no more publishing, lookups end.
  virtual void stop() = 0;
};

struct AddressLookupContext {
  asio::any_io_executor executor;
  // Signs what publish() sends.
  std::shared_ptr<const Identity> identity;
  // The endpoint's relay set and proxy, in case the service talks to relays.
  std::vector<std::string> relay_urls;
  std::optional<std::string> proxy_url;
};

using AddressLookupFactory = std::function<Result<std::shared_ptr<AddressLookup>>(AddressLookupContext)>;

}  // namespace zof::net
