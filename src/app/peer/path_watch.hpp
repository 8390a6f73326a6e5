// Reports which path a connection's packets take, as Path events ("direct"
// or "relayed"): the path at the start, then every change, until the
// connection ends or nobody receives the events any more. The sharing side
// watches every blob connection it serves; the download engine watches each
// of its connections.
#pragma once

#include "app/transfer/event.hpp"
#include "base/async.hpp"
#include "net/connection.hpp"

namespace zof::peer {

// The watcher, as a task of the caller's (a task group's, usually). It takes
// the connection's path watch (conn.watch_path()), not the connection, so it
// never holds the connection open.
Task<void> report_path_changes(net::PathWatch watch, app::EventSender events);

}  // namespace zof::peer
