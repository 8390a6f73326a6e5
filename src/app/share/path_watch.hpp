// Reports which path a connection's packets take, as Path events ("direct"
// or "relayed"): the path at the start, then every change, until the
// connection ends or nobody receives the events any more. The sharing side
// watches every blob connection it serves; the download engine watches each
// of its connections.
#pragma once

#include "app/transfer/event.hpp"
#include "base/async.hpp"
#include "net/connection.hpp"

namespace zof::share {

// Subscribes now and starts the watcher as a task on ex. The task keeps no
// handle to the connection (conn is let go on return), so it never holds the
// connection open.
void watch_connection_path(const asio::any_io_executor& ex, net::Connection conn, app::EventSender events);

// The watcher itself, for callers that run it on a task of their own.
Task<void> report_path_changes(net::PathWatch watch, app::EventSender events);

}  // namespace zof::share
