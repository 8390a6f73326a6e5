// The application's handles: each call hops onto the endpoint's strand.
#include "net/connection.hpp"

#include <algorithm>

#include "net/connection_impl.hpp"

namespace zof::net {

using detail::on_strand;
using detail::on_strand_cancellable;
using detail::Pending;

namespace {

// An already finished operation. (The wrappers below are plain functions
// returning the strand operation, not coroutines: g++ 12 mishandles lambdas
// with init-captures built inside a co_await expression.)
template <class T>
Task<T> ready(T value) {
  // Lets the wrappers report an empty handle through the same awaitable type as a real operation,
  // with no strand involved.
  co_return value;
}

// Peels off the lowest four bits each round and puts their digit in front: 0x178 yields 8, then 7,
// then 1. The test at the bottom makes code 0 come out as "0x0" rather than a bare prefix.
std::string hex_code(std::uint64_t code) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[code & 15]);
    code >>= 4;
  } while (code != 0);
  return "0x" + out;
}

}  // namespace

// An idle timeout returns early, so its origin, code and reason text are left out; the other two
// kinds share the reason suffix at the end.
std::string CloseReason::to_string() const {
  const bool remote = origin == Origin::Remote;
  std::string out;
  switch (kind) {
    case Kind::IdleTimeout:
      return "timed out (no packets from the peer)";
    case Kind::Application:
      out = remote ? "closed by the peer" : "closed locally";
      // Code 0 is what a plain close uses, so it is not worth printing.
      if (code != 0) out += " with code " + std::to_string(code);
      break;
    case Kind::Transport:
      out = remote ? "closed by the peer: transport error " : "closed locally: transport error ";
      out += hex_code(code);
      // QUIC carries a TLS alert as 0x100 plus the alert number, so code 0x178 (376) is shown as
      // alert 376 - 256 = 120.
      if (code >= 0x100 && code <= 0x1ff) out += " (TLS alert " + std::to_string(code - 0x100) + ")";
      break;
  }
  if (!reason.empty()) out += ": " + reason;
  return out;
}

// ---- SendStream ----

std::int64_t SendStream::id() const { return st_ ? st_->id : -1; }

// Only the span is captured, so the caller's bytes must stay valid until the task completes. The
// lambdas hold impl and st but not hold_: a pending write alone does not count as a handle that
// keeps the connection from lingering.
Task<Status> SendStream::write(ByteSpan data) {
  if (!st_) return ready<Status>(Error("write on an empty stream handle"));
  auto impl = hold_->impl;
  auto st = st_;
  return on_strand_cancellable<Status>(
      impl->strand(), [impl, st, data](const Pending<Status>& p) { impl->start_write(st, data, p); },
      [st](const Pending<Status>& p) {
        st->write_rest = {};  // never touch the caller's buffer after it gave up
        p->complete(Error("write cancelled"));
      });
}

// No caller buffer is involved, so cancelling needs no cleanup on the strand, just a fixed result.
Task<Status> SendStream::finish() {
  if (!st_) return ready<Status>(Error("finish on an empty stream handle"));
  auto impl = hold_->impl;
  auto st = st_;
  return on_strand<Status>(
      impl->strand(), [impl, st](const Pending<Status>& p) { impl->start_finish(st, p); },
      Status(Error("finish cancelled")));
}

void SendStream::reset(std::uint64_t code) {
  if (!st_) return;
  auto impl = hold_->impl;
  // Returns before the reset has taken effect. The copied st keeps the stream state alive if the
  // handle goes away first.
  asio::post(impl->strand(), [impl, st = st_, code] { impl->reset_stream(st, code); });
}

// ---- RecvStream ----

std::int64_t RecvStream::id() const { return st_ ? st_->id : -1; }

Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  if (!st_) return ready<Result<std::size_t>>(Error("read on an empty stream handle"));
  auto impl = hold_->impl;
  auto st = st_;
  return on_strand_cancellable<Result<std::size_t>>(
      impl->strand(), [impl, st, buf](const Pending<Result<std::size_t>>& p) { impl->start_read(st, buf, p); },
      [st](const Pending<Result<std::size_t>>& p) {
        // on_recv_stream_data() copies arriving bytes straight into this target, so it must be
        // emptied before the caller may free the buffer.
        st->read_target = {};
        p->complete(Error("read cancelled"));
      });
}

// An empty buf succeeds without touching the stream. After an error the front of buf may already
// hold bytes that were taken from the stream.
Task<Status> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await read(buf.subspan(done));
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) {
      co_return Error("stream ended after " + std::to_string(done) + " of " + std::to_string(buf.size()) + " bytes");
    }
    done += *n;
  }
  co_return ok();
}

Task<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  constexpr std::size_t kChunk = 64u << 10;
  Bytes out;
  for (;;) {
    // Ask for one byte more than the limit allows, to notice a longer stream.
    const std::size_t room = limit == SIZE_MAX ? kChunk : std::min(kChunk, limit + 1 - out.size());
    // With a limit of 100 the first room is 101; if 60 bytes arrive the next is 41. As out never
    // exceeds the limit here, room is at least 1 and a read of 0 really means the end. SIZE_MAX is
    // handled apart because limit + 1 would wrap to 0.
    const std::size_t old = out.size();
    out.resize(old + room);
    auto n = co_await read(std::span<std::uint8_t>(out.data() + old, room));
    if (!n.ok()) co_return std::move(n).error();
    // Cuts off the part of the chunk that was not filled, so out.size() counts received bytes
    // only.
    out.resize(old + *n);
    if (*n == 0) co_return out;
    if (out.size() > limit) {
      stop(0);
      co_return Error("the stream holds more than the limit of " + std::to_string(limit) + " bytes");
    }
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!st_) return;
  auto impl = hold_->impl;
  asio::post(impl->strand(), [impl, st = st_, code] { impl->stop_stream(st, code); });
}

// ---- Connection ----

const EndpointId& Connection::remote_id() const { return hold_->impl->remote_id(); }
// Needs a non-empty handle, as do remote_id() and is_client().
const std::string& Connection::alpn() const { return hold_->impl->alpn(); }
bool Connection::is_client() const { return hold_->impl->is_client(); }

// Captures the hold rather than just the implementation, unlike the stream operations: while the
// wait is pending the connection still has a handle, and the new stream's handles share that hold.
Task<Result<BiStream>> Connection::open_bi() {
  if (!hold_) return ready<Result<BiStream>>(Error("open_bi on an empty connection handle"));
  auto h = hold_;
  return on_strand_cancellable<Result<BiStream>>(
      h->impl->strand(), [h](const Pending<Result<BiStream>>& p) { h->impl->start_open_bi(h, p); },
      [h](const Pending<Result<BiStream>>& p) { h->impl->cancel_stream_waiter(p); });
}

Task<Result<BiStream>> Connection::accept_bi() {
  if (!hold_) return ready<Result<BiStream>>(Error("accept_bi on an empty connection handle"));
  auto h = hold_;
  return on_strand_cancellable<Result<BiStream>>(
      h->impl->strand(), [h](const Pending<Result<BiStream>>& p) { h->impl->start_accept_bi(h, p); },
      [h](const Pending<Result<BiStream>>& p) { h->impl->cancel_stream_waiter(p); });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!hold_) return;
  auto impl = hold_->impl;
  // The reason is copied into the lambda because the caller's view may be gone by the time the
  // strand runs it.
  asio::post(impl->strand(), [impl, code, r = std::string(reason)] { impl->close_app(code, r); });
}

std::optional<CloseReason> Connection::close_reason() const { return hold_->impl->close_reason_snapshot(); }

// Captures impl only, so waiting for the end does not itself keep the connection open. A cancelled
// wait yields a made-up local reason that says nothing about the connection's real state.
Task<CloseReason> Connection::closed() {
  auto impl = hold_->impl;
  return on_strand<CloseReason>(
      impl->strand(), [impl](const Pending<CloseReason>& p) { impl->start_closed_wait(p); },
      CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Application, 0, "wait cancelled"});
}

// This and the getters below read copies kept under a mutex instead of hopping to the strand, so
// they return at once and may lag slightly behind it.
PathKind Connection::path() const { return hold_->impl->path_snapshot(); }
PathWatch Connection::watch_path() { return hold_->impl->watch_path(); }
std::optional<SocketAddr> Connection::remote_address() const { return hold_->impl->remote_address_snapshot(); }
ConnectionStats Connection::stats() const { return hold_->impl->stats_snapshot(); }

}  // namespace zof::net
