#include "blobs/fetch.hpp"

#include <algorithm>
#include <utility>

#include "base/diag.hpp"
#include "blobs/protocol.hpp"
#include "verified/stream.hpp"

namespace zof::blobs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirstReadSize = 64u << 10;

// Rate-limits progress reports; remembers the last offset reported.
class ProgressReporter {
 public:
  ProgressReporter(std::function<bool(std::uint64_t)> sink, std::chrono::milliseconds interval)
      : sink_(std::move(sink)), interval_(interval) {}

  // False when the consumer wants the fetch to stop.
  bool report(std::uint64_t offset, bool force) {
    if (!sink_ || offset == reported_) return true;
    const auto now = Clock::now();
    if (!force && reported_any_ && now - last_ < interval_) return true;
    reported_ = offset;
    reported_any_ = true;
    last_ = now;
    return sink_(offset);
  }

 private:
  std::function<bool(std::uint64_t)> sink_;
  std::chrono::milliseconds interval_;
  std::uint64_t reported_ = 0;
  bool reported_any_ = false;
  Clock::time_point last_{};
};

// The error of a failed read of the response, with the server's reason when
// it ended the stream with one of the protocol's codes.
Error read_error(Error cause) {
  if (auto code = peer_stream_code(cause)) {
    return Error("the sender ended the request: " + std::string(reason_of(*code)), std::move(cause));
  }
  return Error("cannot read the response", std::move(cause));
}

Task<void> flush_quietly(store::BlobWriter& writer) {
  auto task = writer.flush_async();
  if (auto s = co_await std::move(task); !s.ok()) diagf("blobs: ", s.error().to_string());
}

// One request stream: asks for `wanted` and feeds the response into the
// writer. `fetched` grows by the bytes of every group stored. (Values, not
// references, for what callers pass as temporaries: the coroutine starts
// after the call's full expression ended.)
Task<Status> run_request(net::Connection& conn, store::BlobWriter& writer, blake3::Hash hash,
                         verified::ChunkRanges wanted, const FetchOptions& options,
                         ProgressReporter& progress, std::uint64_t& fetched, std::uint64_t& received) {
  ZOF_CO_TRY(Bytes frame, encode_request(Request{hash, wanted}));
  auto opened = co_await conn.open_bi();
  if (!opened.ok()) co_return std::move(opened).error().context("cannot open a request stream");
  net::BiStream stream = std::move(opened).value();
  if (auto w = co_await stream.send.write(frame); !w.ok()) co_return read_error(std::move(w).error());
  if (auto f = co_await stream.send.finish(); !f.ok()) co_return read_error(std::move(f).error());

  verified::Decoder decoder(hash, wanted, writer.known_size());
  // The buffer starts small and grows while reads fill it: most responses
  // of a folder are small files, and a fresh megabyte for each (zeroed and
  // page-faulted in) cost more than the file's whole transfer.
  const std::size_t max_read = std::max<std::size_t>(options.read_size, kFirstReadSize);
  Bytes buf(kFirstReadSize);
  for (;;) {
    auto n = co_await stream.recv.read(buf);
    if (!n.ok()) co_return read_error(std::move(n).error());
    if (*n == 0) break;
    const bool filled = *n == buf.size();
    received += *n;
    const ByteSpan piece = ByteSpan(buf).first(*n);
    std::uint64_t stored = 0;
    // Verifying and writing are CPU and disk work: off the async threads.
    auto feed = run_blocking([&decoder, &writer, &stored, piece] {
      return decoder.feed(piece, [&writer, &stored](const verified::Item& item) {
        if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) stored += leaf->data.size();
        return writer.write(item);
      });
    });
    auto fed = co_await std::move(feed);
    fetched += stored;
    if (!fed.ok()) {
      stream.recv.stop(0);
      co_return std::move(fed).error().context("received data failed verification");
    }
    if (!progress.report(fetched, false)) {
      stream.recv.stop(0);
      co_return Error("fetch cancelled");
    }
    if (filled && buf.size() < max_read) buf.resize(std::min(buf.size() * 4, max_read));
  }
  if (auto s = decoder.finish(); !s.ok()) co_return std::move(s).error().context("the response ended early");
  co_return ok();
}

Task<void> fetch_into_queue(net::Connection conn, std::shared_ptr<store::Store> store, blake3::Hash hash,
                            FetchOptions options, QueueSender<FetchItem> out) {
  std::function<bool(std::uint64_t)> on_progress = [out](std::uint64_t offset) {
    return out.push(FetchProgress{offset});
  };
  auto task = fetch_with_progress(std::move(conn), std::move(store), hash, std::move(on_progress), options);
  auto result = co_await std::move(task);
  if (result.ok()) {
    out.push(*result);
  } else {
    out.push(FetchError{std::move(result).error()});
  }
}

}  // namespace

Task<Result<FetchDone>> fetch_with_progress(net::Connection conn, std::shared_ptr<store::Store> store,
                                            blake3::Hash hash, std::function<bool(std::uint64_t offset)> progress,
                                            FetchOptions options) {
  auto begin = store->begin_write_async(hash);
  ZOF_CO_TRY(store::BlobWriter writer, co_await std::move(begin));
  ProgressReporter reporter(std::move(progress), options.progress_interval);
  FetchDone done;
  while (!writer.complete()) {
    const verified::ChunkRanges missing = writer.missing();
    if (missing.is_empty()) co_return Error("blob " + hash.to_hex() + " misses nothing but is not complete");
    const std::uint64_t before = done.fetched;
    ++done.requests;
    auto request = run_request(conn, writer, hash, fit_request(missing), options, reporter, done.fetched,
                               done.received);
    Status status = co_await std::move(request);
    if (!status.ok()) {
      // Claim what verified before the failure, so the next fetch skips it.
      co_await flush_quietly(writer);
      (void)reporter.report(done.fetched, true);
      co_return std::move(status).error();
    }
    auto flush = writer.flush_async();
    ZOF_CO_CHECK(co_await std::move(flush));
    if (done.fetched == before && !writer.complete()) {
      co_return Error("the sender's response for blob " + hash.to_hex() + " added nothing");
    }
  }
  (void)reporter.report(done.fetched, true);
  const store::BlobInfo info = store->info(hash);
  done.size = info.size.value_or(0);
  co_return done;
}

QueueReceiver<FetchItem> fetch(asio::any_io_executor ex, net::Connection conn, std::shared_ptr<store::Store> store,
                               blake3::Hash hash, FetchOptions options) {
  auto [tx, rx] = make_queue<FetchItem>();
  auto task = fetch_into_queue(std::move(conn), std::move(store), hash, options, std::move(tx));
  asio::co_spawn(ex, std::move(task), asio::detached);
  return std::move(rx);
}

Task<Status> fetch_all(net::Connection conn, std::shared_ptr<store::Store> store, blake3::Hash hash) {
  auto task = fetch_with_progress(std::move(conn), std::move(store), hash, {}, {});
  auto result = co_await std::move(task);
  if (!result.ok()) co_return std::move(result).error();
  co_return ok();
}

}  // namespace zof::blobs
