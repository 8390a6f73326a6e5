/*
 * Sends the current path first, then each change the queue yields; an empty result from next() or
 * a false from push() ends the task.
 */
#include "app/peer/path_watch.hpp"

#include <string>

#include "net/types.hpp"

namespace zof::peer {
namespace {

// The event carries the path kind as text, in a string of its own.
app::TransferEvent path_event(net::PathKind kind) { return app::event::Path{std::string(net::to_string(kind))}; }

}  // namespace

Task<void> report_path_changes(net::PathWatch watch, app::EventSender events) {
  if (!events.push(path_event(watch.current))) co_return;
  for (;;) {
    auto next = watch.changes.next();
    std::optional<net::PathKind> kind = co_await std::move(next);
    if (!kind) co_return;  // the connection has ended
    if (!events.push(path_event(*kind))) co_return;
  }
}

}  // namespace zof::peer
