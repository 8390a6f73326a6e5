// ConnectionImpl: the operations behind the application's handles.
#include <algorithm>
#include <cstring>

#include "net/connection_impl.hpp"
#include "net/endpoint_core.hpp"

namespace zof::net::detail {

// hold_ is a weak reference, so this yields null before make_handle() has run and again once the
// last application handle is gone. The connection itself must not own the hold, or the hold's
// destructor could never run while the connection lives.
std::shared_ptr<ConnectionHold> ConnectionImpl::hold() { return hold_.lock(); }

// Handles given out while a hold is alive share that one hold. A new one is made only when none is
// left, and handed_out_ then stays set after the hold expires.
Connection ConnectionImpl::make_handle() {
  auto h = hold_.lock();
  if (!h) {
    h = std::make_shared<ConnectionHold>(shared_from_this());
    hold_ = h;
    handed_out_ = true;
  }
  Connection c;
  c.hold_ = std::move(h);
  return c;
}

// Each half gets its own guard, shared by copies of that half, so one direction can be dropped
// while the other stays in use.
BiStream ConnectionImpl::make_bistream(const std::shared_ptr<ConnectionHold>& h,
                                       const std::shared_ptr<StreamState>& st) {
  BiStream b;
  b.send.hold_ = h;
  b.send.st_ = st;
  b.send.guard_ = std::shared_ptr<SendGuard>(new SendGuard{shared_from_this(), st});
  b.recv.hold_ = h;
  b.recv.st_ = st;
  b.recv.guard_ = std::shared_ptr<RecvGuard>(new RecvGuard{shared_from_this(), st});
  return b;
}

// The timer's handler owns a reference to the connection, which keeps it alive until the timer
// fires or is cancelled. A limit of 1.5 s gives "no answer within 1500 ms".
void ConnectionImpl::wait_handshake(const Pending<Result<Connection>>& p, Duration limit) {
  handshake_waiter_ = p;
  handshake_timer_.expires_after(limit);
  handshake_timer_.async_wait([self = shared_from_this(), limit](boost::system::error_code ec) {
    // A cancelled or re-armed timer arrives with ec set. The waiter check covers an expiry that
    // was already queued when the handshake wait ended.
    if (ec || !waiting(self->handshake_waiter_)) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    self->abandon("no answer within " + std::to_string(ms) + " ms");
  });
}

void ConnectionImpl::cancel_handshake_wait() {
  if (!waiting(handshake_waiter_)) return;
  // The waiter is taken out and completed before abandon(), so the caller gets this error whatever
  // the teardown does afterwards.
  auto w = std::move(handshake_waiter_);
  w->complete(Error("connect cancelled"));
  abandon("connect cancelled");
}

// ---- streams ----

void ConnectionImpl::start_open_bi(const std::shared_ptr<ConnectionHold>& h, const Pending<Result<BiStream>>& p) {
  if (close_reason_) {
    p->complete(Error("cannot open a stream", Error(close_reason_->to_string())));
    return;
  }
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's stream limit is used up, which is temporary: the request queues until
  // retry_open_waiters(). The two deques' counterparts must stay index-aligned, and the hold is
  // kept weakly so that a queued open does not keep the connection open.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    open_waiters_.push_back(p);
    open_waiter_holds_.push_back(h);
    return;
  }
  if (rv != 0) {
    p->complete(Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
    return;
  }
  p->complete(make_bistream(h, add_stream(id)));
}

void ConnectionImpl::retry_open_waiters() {
  open_retry_ = false;
  while (!open_waiters_.empty()) {
    auto w = open_waiters_.front();
    auto h = open_waiter_holds_.front().lock();
    // Requests already completed, for instance by cancel_stream_waiter(), or whose handles are all
    // gone are discarded before a stream is opened, so they use up no stream credit.
    if (!waiting(w) || !h) {
      open_waiters_.pop_front();
      open_waiter_holds_.erase(open_waiter_holds_.begin());
      continue;
    }
    std::int64_t id = -1;
    // The waiter stays at the front, so requests are served in order on the next retry.
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;
    open_waiters_.pop_front();
    open_waiter_holds_.erase(open_waiter_holds_.begin());
    w->complete(make_bistream(h, add_stream(id)));
  }
}

void ConnectionImpl::start_accept_bi(const std::shared_ptr<ConnectionHold>& h, const Pending<Result<BiStream>>& p) {
  // Streams that already arrived are handed out even after the connection has closed; the close
  // reason is reported only once the queue is empty.
  if (!incoming_.empty()) {
    auto st = std::move(incoming_.front());
    incoming_.pop_front();
    p->complete(make_bistream(h, st));
    return;
  }
  if (close_reason_) {
    p->complete(Error("no stream to accept", Error(close_reason_->to_string())));
    return;
  }
  accept_waiters_.push_back(p);
}

// Only accept waiters are removed here. A cancelled open stays queued, already completed, until
// retry_open_waiters() skips it.
void ConnectionImpl::cancel_stream_waiter(const Pending<Result<BiStream>>& p) {
  p->complete(Error("cancelled"));
  std::erase(accept_waiters_, p);
}

void ConnectionImpl::fail_send(StreamState& st, const Error& e) {
  st.send_error = e;
  // The span points into the caller's buffer, which need not outlive the completion below.
  st.write_rest = {};
  if (waiting(st.write_waiter)) {
    auto w = std::move(st.write_waiter);
    w->complete(e);
  }
}

void ConnectionImpl::fail_recv(StreamState& st, const Error& e) {
  st.recv_error = e;
  st.read_target = {};
  if (st.recv.size() > 0) {
    // Buffered bytes the application will never read still hold connection credit.
    if (!close_reason_) ngtcp2_conn_extend_max_offset(conn_, st.recv.size());
    st.recv.clear();
  }
  if (waiting(st.read_waiter)) {
    auto w = std::move(st.read_waiter);
    w->complete(e);
  }
}

// Copies as much of the waiting write as the send buffer accepts. If 100 bytes wait and append()
// takes 60, the last 40 stay in write_rest and the waiter stays pending until a later call. Needs
// a pending write_waiter. Success means the data was buffered, not that the peer received it.
void ConnectionImpl::continue_write(StreamState& st) {
  const std::size_t limit = core_->config().transport.send_buffer;
  const std::size_t n = st.send.append(st.write_rest, limit);
  st.write_rest = st.write_rest.subspan(n);
  if (n > 0) {
    if (!st.in_send_queue) {
      // queue_send() needs the shared pointer, and only a reference is at hand; a stream no longer
      // in the map is not queued.
      if (auto it = streams_.find(st.id); it != streams_.end()) queue_send(it->second);
    }
    schedule_flush();
  }
  if (st.write_rest.empty()) {
    auto w = std::move(st.write_waiter);
    w->complete(ok());
  }
}

void ConnectionImpl::start_write(const std::shared_ptr<StreamState>& st, ByteSpan data, const Pending<Status>& p) {
  if (st->send_error) return p->complete(*st->send_error);
  if (st->closed) return p->complete(Error("stream is closed"));
  if (st->fin_requested) return p->complete(Error("write after finish"));
  if (waiting(st->write_waiter)) return p->complete(Error("another write is in progress"));
  if (data.empty()) return p->complete(ok());
  st->write_waiter = p;
  st->write_rest = data;
  queue_send(st);
  continue_write(*st);
}

void ConnectionImpl::start_finish(const std::shared_ptr<StreamState>& st, const Pending<Status>& p) {
  if (st->send_error) return p->complete(*st->send_error);
  // Tested before closed, so finishing twice succeeds even after the stream has gone.
  if (st->fin_requested) return p->complete(ok());
  if (st->closed) return p->complete(Error("stream is closed"));
  if (waiting(st->write_waiter)) return p->complete(Error("another write is in progress"));
  st->fin_requested = true;
  queue_send(st);
  schedule_flush();
  p->complete(ok());
}

void ConnectionImpl::reset_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
  if (st->closed || st->send_error || close_reason_) return;
  ngtcp2_conn_shutdown_stream_write(conn_, st->id, code);
  fail_send(*st, Error("stream was reset"));
  schedule_flush();
}

void ConnectionImpl::start_read(const std::shared_ptr<StreamState>& st, std::span<std::uint8_t> buf,
                                const Pending<Result<std::size_t>>& p) {
  if (waiting(st->read_waiter)) return p->complete(Error("another read is in progress"));
  // Buffered bytes go out before any end or error is reported, so a reader sees all data before
  // the 0 that marks the end of the stream.
  if (st->recv.size() > 0 && !buf.empty()) {
    const std::size_t n = st->recv.read(buf);
    credit(*st, n);
    return p->complete(n);
  }
  if (st->recv_error) return p->complete(*st->recv_error);
  if (buf.empty() || st->fin_received) return p->complete(std::size_t{0});
  st->read_waiter = p;
  st->read_target = buf;
}

// Reading 1000 bytes lets the peer send 1000 more on both the stream and the connection. A closed
// stream has no window left, but its bytes still count against the connection's. The flush carries
// the new limits to the peer.
void ConnectionImpl::credit(StreamState& st, std::size_t n) {
  if (n == 0 || close_reason_) return;
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void ConnectionImpl::stop_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
  if (st->recv_error || close_reason_) return;
  if (st->fin_received) {
    // Everything arrived already: nothing to stop, just drop what is unread.
    fail_recv(*st, Error("stream was stopped"));
    schedule_flush();
    return;
  }
  if (!st->closed) ngtcp2_conn_shutdown_stream_read(conn_, st->id, code);
  fail_recv(*st, Error("stream was stopped"));
  schedule_flush();
}

void ConnectionImpl::start_closed_wait(const Pending<CloseReason>& p) {
  if (close_reason_) return p->complete(*close_reason_);
  closed_waiters_.push_back(p);
}

void ConnectionImpl::on_send_dropped(const std::shared_ptr<StreamState>& st) {
  // A finished stream is left alone so its buffered data can still be delivered; an unfinished one
  // is reset, so the peer does not mistake a partial stream for a complete one.
  if (!st->fin_requested) reset_stream(st, 0);
}

void ConnectionImpl::on_recv_dropped(const std::shared_ptr<StreamState>& st) {
  if (st->recv_error) return;
  if (st->fin_received && st->recv.size() == 0) return;
  stop_stream(st, 0);
}

}  // namespace zof::net::detail
