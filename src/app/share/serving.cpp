#include "app/share/serving.hpp"

#include <exception>
#include <system_error>

#include "app/share/done_ping.hpp"
#include "app/peer/endpoint_factory.hpp"
#include "base/diag.hpp"
#include "base/with_timeout.hpp"
#include "blobs/server.hpp"

namespace zof::share {
namespace {

static_assert(peer::kBlobsAlpn == blobs::kAlpn, "the endpoint factory must accept the blob protocol's ALPN");

// The router's shutdown is bounded by its own limit (then it cancels the
// handlers that still run and says so); this much more is only a guard
// against a shutdown that would not end at all.
constexpr auto kRouterGuard = std::chrono::seconds(2);

// True when the router stopped within limit, its handlers ended.
Task<bool> shut_router_down(std::shared_ptr<net::Router> router, net::Duration limit) {
  auto stopping = router->shutdown(limit);
  auto bounded = with_timeout(std::move(stopping), limit + kRouterGuard);
  std::optional<Status> result = co_await std::move(bounded);
  co_return result && result->ok();
}

}  // namespace

Serving start_serving_with(std::shared_ptr<net::Endpoint> endpoint, net::Router::Handler blob_handler,
                           const Bytes32& root, app::EventSender events) {
  auto share_events = std::make_shared<ShareEvents>(std::move(events));
  auto served = std::make_shared<ServedPeers>();
  auto capped = std::make_shared<CappedProtocol>(std::move(blob_handler), share_events, served);
  auto ping = std::make_shared<const PingTarget>(PingTarget{root, share_events, served});
  std::vector<std::pair<std::string, net::Router::Handler>> handlers;
  handlers.emplace_back(std::string(peer::kBlobsAlpn), capped->handler());
  handlers.emplace_back(std::string(peer::kDoneAlpn), completion_ping_handler(std::move(ping)));
  auto router = net::Router::start(std::move(endpoint), std::move(handlers));
  return Serving{std::move(router), std::move(share_events), std::move(capped)};
}

Serving start_serving(std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<store::Store> store,
                      const Bytes32& root, app::EventSender events) {
  return start_serving_with(std::move(endpoint), blobs::make_handler(std::move(store)), root, std::move(events));
}

Task<void> teardown_share(app::ShareHandle handle, net::Duration router_limit) {
  std::unique_ptr<app::ShareResources> resources = handle.release();
  auto* share = dynamic_cast<ServedShare*>(resources.get());
  if (share == nullptr) co_return;

  // A share that is ending announces no new ticket.
  if (share->refresh) share->refresh->stop();

  if (share->router) {
    auto stopping = shut_router_down(share->router, router_limit);
    if (!co_await std::move(stopping)) diag("router shutdown timed out; continuing");
  }
  if (share->refresh) co_await share->refresh->join();
  // Whatever still runs of the router posts nothing more, and the share's
  // queue closes once its last task ends.
  if (share->events) share->events->close();

  if (share->store) {
    auto closing = share->store->shutdown_async();
    if (Status closed = co_await std::move(closing); !closed.ok()) {
      diag("sender store shutdown error: " + closed.error().to_string());
    }
  }

  if (!share->workspace.empty()) {
    auto deleting = run_blocking([dir = share->workspace]() -> std::error_code {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return ec;
    });
    if (std::error_code ec = co_await std::move(deleting)) diag("sender temp cleanup failed: " + ec.message());
  }
  // The rest (root tag, router, endpoint, in-use mark) goes with `resources`.
}

}  // namespace zof::share
