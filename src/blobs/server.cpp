#include "blobs/server.hpp"

#include <algorithm>
#include <utility>

#include "base/task_group.hpp"

namespace zof::blobs {

namespace {

// Ends the stream with `code` in both directions and records why.
void refuse(net::BiStream& stream, RequestLog& log, ErrorCode code, Error why) {
  const auto value = static_cast<std::uint64_t>(code);
  stream.send.reset(value);
  stream.recv.stop(value);
  log.refused = code;
  log.status = std::move(why);
}

// The request's bytes: the whole stream up to its end, refusing more than
// kMaxRequestSize. Empty result and log.refused set on failure.
Task<std::optional<Bytes>> read_request(net::BiStream& stream, RequestLog& log) {
  Bytes frame(kMaxRequestSize + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == frame.size()) {
      refuse(stream, log, ErrorCode::RequestTooLarge,
             Error("request is over the limit of " + std::to_string(kMaxRequestSize) + " bytes"));
      co_return std::nullopt;
    }
    auto n = co_await stream.recv.read(std::span(frame).subspan(got));
    if (!n.ok()) {
      // The client gave up on the stream, or the connection ended.
      refuse(stream, log, ErrorCode::BadRequest, std::move(n).error().context("cannot read request"));
      co_return std::nullopt;
    }
    if (*n == 0) break;
    got += *n;
  }
  frame.resize(got);
  co_return frame;
}

Task<void> run_request(net::BiStream stream, std::shared_ptr<const store::Store> store, ServeOptions options) {
  auto task = serve_request(std::move(stream), std::move(store), options);
  RequestLog log = co_await std::move(task);
  if (options.on_request) options.on_request(log);
}

}  // namespace

Task<RequestLog> serve_request(net::BiStream stream, std::shared_ptr<const store::Store> store,
                               ServeOptions options) {
  RequestLog log;
  auto frame = co_await read_request(stream, log);
  if (!frame) co_return log;
  auto request = parse_request(*frame);
  if (!request.ok()) {
    refuse(stream, log, ErrorCode::BadRequest, std::move(request).error());
    co_return log;
  }
  log.hash = request->hash;
  log.ranges = request->ranges;
  // A referenced file that changed counts as missing in the store; the
  // answer still says that it cannot be read (encode() below fails so).
  const store::BlobInfo info = store->info(request->hash);
  if (info.state != store::BlobState::Complete && !info.reference) {
    refuse(stream, log, ErrorCode::NotFound, Error("blob " + request->hash.to_hex() + " is not complete here"));
    co_return log;
  }
  // Opening checks a referenced file; that is disk work.
  auto open = run_blocking([store, request = *request] { return store->encode(request.hash, request.ranges); });
  auto opened = co_await std::move(open);
  if (!opened.ok()) {
    refuse(stream, log, ErrorCode::Unavailable, std::move(opened).error());
    co_return log;
  }
  store::BlobEncoder encoder = std::move(opened).value();

  // No bigger than the response: a fresh megabyte per request (zeroed, and
  // page-faulted in) cost more than a small file's whole transfer.
  const std::uint64_t response = encoder.total_size();
  Bytes buf(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(response, 4096, std::max<std::size_t>(options.piece, 4096))));
  for (;;) {
    auto next = encoder.next_async(buf);
    auto n = co_await std::move(next);
    if (!n.ok()) {
      refuse(stream, log, ErrorCode::Unavailable, std::move(n).error());
      co_return log;
    }
    if (*n == 0) break;
    auto written = co_await stream.send.write(ByteSpan(buf).first(*n));
    if (!written.ok()) {
      // The client stopped reading, or the connection ended.
      stream.recv.stop(0);
      log.status = std::move(written).error();
      co_return log;
    }
    log.bytes_sent += *n;
  }
  if (auto f = co_await stream.send.finish(); !f.ok()) log.status = std::move(f).error();
  co_return log;
}

Task<void> serve_connection(net::Connection conn, std::shared_ptr<const store::Store> store, ServeOptions options) {
  // The connection's requests run side by side, and the connection is served
  // until the last of them has ended. A cancelled server (a router shutting
  // down) stops accepting, cancels its requests and still waits for them:
  // cancellation ends the accept as an error rather than an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  TaskGroup requests(ex);
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream.ok()) break;  // the connection ended, or we were cancelled
    requests.spawn(run_request(std::move(stream).value(), store, options));
  }
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) requests.cancel();
  auto joining = requests.join();
  (void)co_await std::move(joining);
}

net::Router::Handler make_handler(std::shared_ptr<const store::Store> store, ServeOptions options) {
  // Not a coroutine itself: the arguments are copied into serve_connection's
  // frame at the call, so nothing refers back to this closure later.
  return [store = std::move(store), options = std::move(options)](net::Connection conn) {
    return serve_connection(std::move(conn), store, options);
  };
}

}  // namespace zof::blobs
