// A running share: its router (the blob-transfer protocol behind a
// CappedProtocol, then the completion ping), what it owns, and its teardown.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/cache/in_use.hpp"
#include "app/share/capped_protocol.hpp"
#include "app/share/share_events.hpp"
#include "app/share/share_ticket.hpp"
#include "app/share/share_timings.hpp"
#include "app/transfer/event.hpp"
#include "app/transfer/share_slot.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "net/endpoint.hpp"
#include "net/router.hpp"
#include "store/store.hpp"

namespace zof::share {

// Everything a running share owns; what the share slot's ShareHandle holds.
class ServedShare final : public app::ShareResources {
 public:
  // Owns the endpoint and the protocol handlers.
  std::shared_ptr<net::Router> router;
  std::shared_ptr<store::Store> store;
  // The handlers' way into the share's queue; the teardown closes it.
  std::shared_ptr<ShareEvents> events;
  std::shared_ptr<CappedProtocol> blobs;
  std::filesystem::path workspace;
  // Keeps a concurrent prune of the temporary directory away from the
  // workspace, however old its folder looks.
  std::optional<app::DirInUse> workspace_in_use;
  // Keeps the collection and its files alive in the store.
  store::TempTag root_tag;
  // Full tickets only.
  std::optional<TicketRefresh> refresh;
};

struct Serving {
  std::shared_ptr<net::Router> router;
  std::shared_ptr<ShareEvents> events;
  std::shared_ptr<CappedProtocol> blobs;
};

// Starts the share's router on the endpoint: the blob-transfer ALPN with a
// CappedProtocol around the store's blob server, then "zof/done/0" with the
// completion ping handler for `root`. Every event goes to `events`.
Serving start_serving(std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<store::Store> store,
                      const Bytes32& root, app::EventSender events);

// The same with another blob-transfer handler in place of the store's
// server (tests use one that never ends).
Serving start_serving_with(std::shared_ptr<net::Endpoint> endpoint, net::Router::Handler blob_handler,
                           const Bytes32& root, app::EventSender events);

// Ends a share; never fails (problems are diagnostic lines):
//  1. shuts the router down (it stops accepting and closes the endpoint),
//     waiting at most router_limit, else "zof: router shutdown timed out;
//     continuing"; a failed shutdown writes "zof: router shutdown error: …";
//  2. lets go of the share's queue and shuts the store down;
//  3. deletes the workspace on the blocking pool ("zof: sender temp cleanup
//     failed: …" when that fails);
//  4. releases the rest.
// A handle that holds no ServedShare is simply dropped.
Task<void> teardown_share(app::ShareHandle handle, net::Duration router_limit = kRouterShutdownLimit);

}  // namespace zof::share
