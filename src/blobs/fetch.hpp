// The fetching side of the blob transfer protocol (protocol.hpp): asks a
// peer for the chunk groups of a blob that a store still misses and writes
// what verifies into the store.
//
// Only data verified against the hash is ever stored: every group is
// checked by a verified::Decoder before the store's BlobWriter sees it. A
// corrupted, truncated or refused response ends the fetch with an error;
// what verified before it stays stored (and claimed), so the next fetch of
// the same blob asks only for the rest.
//
// A blob whose size the store does not know yet is asked for whole (the
// response proves the size); otherwise the request names exactly the missing
// groups. A request holds at most what fits into kMaxRequestSize; a badly
// fragmented blob takes several requests, one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "base/async.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "net/connection.hpp"
#include "store/store.hpp"

namespace zof::blobs {

// Progress of one fetch. `offset` is the number of bytes of the blob that
// this fetch has verified and stored so far (bytes of groups written; groups
// the store already held are not counted). It only grows, so the bytes
// present at the start plus `offset` are the bytes present now.
struct FetchProgress {
  std::uint64_t offset = 0;
};

// The blob is complete in the store.
struct FetchDone {
  std::uint64_t size = 0;
  std::uint64_t fetched = 0;   // the final offset: bytes this fetch verified and stored
  std::uint64_t received = 0;  // response bytes that crossed the wire (0: nothing was asked)
  unsigned requests = 0;       // request streams used
};

struct FetchError {
  Error error;
};

// fetch() yields progress items, then either one FetchDone or one FetchError.
using FetchItem = std::variant<FetchProgress, FetchDone, FetchError>;

struct FetchOptions {
  // Response bytes read from the stream at a time (one verify-and-write step).
  std::size_t read_size = 1u << 20;
  // Progress items are at least this far apart in time (the last one before
  // the end is always sent).
  std::chrono::milliseconds progress_interval{50};
};

// Runs the fetch on `ex` and returns its items; the queue closes after the
// last item. Dropping the receiver cancels the fetch at its next step (what
// verified so far stays stored).
QueueReceiver<FetchItem> fetch(asio::any_io_executor ex, net::Connection conn, std::shared_ptr<store::Store> store,
                               blake3::Hash hash, FetchOptions options = {});

// The same fetch with a progress callback (called with the offset on the
// fetch's own coroutine; returning false cancels the fetch).
Task<Result<FetchDone>> fetch_with_progress(net::Connection conn, std::shared_ptr<store::Store> store,
                                            blake3::Hash hash, std::function<bool(std::uint64_t offset)> progress,
                                            FetchOptions options = {});

// The whole blob, without progress (collection roots, name tables, metadata).
Task<Status> fetch_all(net::Connection conn, std::shared_ptr<store::Store> store, blake3::Hash hash);

}  // namespace zof::blobs
