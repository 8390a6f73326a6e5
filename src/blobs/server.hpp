// The serving side of the blob transfer protocol (protocol.hpp): answers
// every request stream of a connection from a store's complete blobs.
//
// serve_connection is the whole life of one connection and what a
// net::Router handler runs; an application that wants to watch or limit its
// connections wraps it:
//
//   router handler = [store](net::Connection c) -> Task<void> {
//     if (!admit(c)) co_return;              // e.g. one receiver at a time
//     co_await blobs::serve_connection(std::move(c), store);
//     leave();
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/async.hpp"
#include "base/error.hpp"
#include "blobs/protocol.hpp"
#include "net/connection.hpp"
#include "net/router.hpp"
#include "store/store.hpp"

namespace zof::blobs {

// One request as it ended.
struct RequestLog {
  blake3::Hash hash{};                 // zero when the request did not parse
  verified::ChunkRanges ranges;        // as requested
  std::uint64_t bytes_sent = 0;        // response bytes handed to the stream
  std::optional<ErrorCode> refused;    // set when the stream was ended with a code
  Status status;                       // the error behind `refused`, or a write failure
};

struct ServeOptions {
  // Response bytes per stream write (and per read of the blob's files).
  std::size_t piece = 1u << 20;
  // Called once per request when it ended (any thread); optional.
  std::function<void(const RequestLog&)> on_request;
};

// Serves the connection's request streams, each on a coroutine of its own,
// until the connection ends; returns after the last request coroutine ended.
Task<void> serve_connection(net::Connection conn, std::shared_ptr<const store::Store> store,
                            ServeOptions options = {});

// Answers one request stream (serve_connection runs this per stream).
Task<RequestLog> serve_request(net::BiStream stream, std::shared_ptr<const store::Store> store,
                               ServeOptions options);

// A router handler for kAlpn that runs serve_connection.
net::Router::Handler make_handler(std::shared_ptr<const store::Store> store, ServeOptions options = {});

}  // namespace zof::blobs
