/*
 * Puts time limits on the receiver's network waits and turns their endings into values the caller
 * can branch on. connect_within separates our time-out from a connect error, and
 * close_endpoint_within logs a time-out and goes on. read_fetch loops over a fetch's queue until a
 * final item, an error, the size cap, a time-out or a closed queue ends it.
 */
#include "app/download/peer_calls.hpp"

#include "app/peer/endpoint_factory.hpp"
#include "base/diag.hpp"
#include "base/with_timeout.hpp"

namespace zof::app {
namespace {

// The net layer's own connect limit is set past ours, so that our timer
// decides what counts as a time-out.
constexpr auto kConnectSlack = std::chrono::seconds(1);

// True when an item is waiting or the queue has closed before `until`.
Task<bool> wait_ready_until(QueueReceiver<blobs::FetchItem>& items, std::optional<SteadyTime> until) {
  // With neither a deadline nor a per-item limit the wait is unbounded.
  if (!until) {
    co_await items.wait_ready();
    co_return true;
  }
  auto waiting = with_timeout(items.wait_ready(), *until - std::chrono::steady_clock::now());
  co_return co_await std::move(waiting);
}

}  // namespace

Task<ConnectOutcome> connect_within(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender,
                                    SteadyDuration limit) {
  auto connecting = endpoint->connect(std::move(sender), std::string(peer::kBlobsAlpn), limit + kConnectSlack);
  auto bounded = with_timeout(std::move(connecting), limit);
  std::optional<Result<net::Connection>> first = co_await std::move(bounded);
  ConnectOutcome out;
  // The outer optional is empty when our timer won; a connect error arrives as a failed Result
  // inside it.
  if (!first) {
    out.timed_out = true;
    co_return out;
  }
  Result<net::Connection>& conn = *first;
  if (conn.ok()) {
    out.connection = std::move(*conn);
  } else {
    out.error = std::move(conn).error();
  }
  co_return out;
}

Task<void> close_endpoint_within(std::shared_ptr<net::Endpoint> endpoint, SteadyDuration limit) {
  // The lambda captures nothing and takes its values as parameters, because the coroutine frame
  // keeps parameters alive while captures would die with the temporary lambda.
  auto closing = [](std::shared_ptr<net::Endpoint> ep, SteadyDuration l) -> Task<void> {
    auto c = ep->close(l);
    co_await std::move(c);
  }(std::move(endpoint), limit);
  auto bounded = with_timeout(std::move(closing), limit);
  if (!co_await std::move(bounded)) diag("endpoint close timed out; continuing");
}

Task<void> ControlledEndpoint::close() {
  auto closing = endpoint_->close(limit_);
  co_await std::move(closing);
}

Task<FetchEnd> read_fetch(QueueReceiver<blobs::FetchItem>& items, FetchWait wait,
                          std::function<void(std::uint64_t)> on_progress) {
  for (;;) {
    std::optional<SteadyTime> until = wait.deadline;
    if (wait.per_item) {
      SteadyTime item_end = std::chrono::steady_clock::now() + *wait.per_item;
      // The earlier end wins: with 10 s left to the deadline and 120 s per item, the wait lasts 10
      // s.
      if (!until || item_end < *until) until = item_end;
    }
    auto waiting = wait_ready_until(items, until);
    if (!co_await std::move(waiting)) co_return FetchEnd{FetchEndKind::TimedOut, std::nullopt};
    std::optional<blobs::FetchItem> item = items.try_pop();
    if (!item) {
      if (items.closed_and_empty()) co_return FetchEnd{FetchEndKind::EndedEarly, std::nullopt};
      continue;  // woken without an item (the wait can be spurious)
    }
    if (auto* p = std::get_if<blobs::FetchProgress>(&*item)) {
      // Checked before on_progress, so the callback never sees an offset past the cap; an offset
      // equal to it passes.
      if (p->offset > wait.max_offset) co_return FetchEnd{FetchEndKind::TooLarge, std::nullopt};
      if (on_progress) on_progress(p->offset);
    } else if (auto* d = std::get_if<blobs::FetchDone>(&*item)) {
      if (d->fetched > wait.max_offset) co_return FetchEnd{FetchEndKind::TooLarge, std::nullopt};
      co_return FetchEnd{FetchEndKind::Completed, std::nullopt};
    } else {
      co_return FetchEnd{FetchEndKind::Failed, std::get<blobs::FetchError>(std::move(*item)).error};
    }
  }
}

}  // namespace zof::app
