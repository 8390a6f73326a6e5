// A connection's timers and its end: closing, draining, the record of why
// it closed, and lingering until what it sent is acknowledged.
#include "net/connection_impl.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "net/endpoint_core.hpp"
#include "net/quic_clock.hpp"
#include "net/udp_batch.hpp"

namespace zof::net::detail {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
namespace {

// TLS alert 120 is no_application_protocol; with QUIC's 0x100 offset for alerts it arrives as
// error 0x178.
constexpr std::uint64_t kTlsAlertNoApplicationProtocol = 0x100 + 120;

Error closed_error(const CloseReason& r) { return Error("connection closed", Error(r.to_string())); }

}  // namespace

// ---- timers ----

void ConnectionImpl::arm_timer() {
  if (state_ == State::Closed) return;
  // The largest timestamp stands for "nothing to wait for".
  ngtcp2_tstamp expiry = UINT64_MAX;
  if (state_ == State::Closing || state_ == State::Draining) {
    // Once the end has begun only the end of the period counts; ngtcp2's own timers are no longer
    // asked.
    expiry = to_ts(period_end_);
  } else {
    expiry = ngtcp2_conn_get_expiry(conn_);
    if (linger_) expiry = std::min(expiry, to_ts(linger_deadline_));
  }
  if (expiry == UINT64_MAX) return;
  // Already due (right after a batch, pacing's next send time usually is, a
  // few microseconds after it): handle it after the work queued on the strand
  // rather than through the reactor's timer, whose every re-arm is a system
  // call, once per batch on a busy connection. Only once in a row: if it is
  // still due after being handled, the timer takes over.
  if (!in_due_run_ && expiry <= to_ts(now())) {
    // One queued run is enough, since on_timer() looks at the clock afresh when it gets its turn.
    if (due_posted_) return;
    due_posted_ = true;
    asio::post(strand(), [self = shared_from_this()] {
      self->due_posted_ = false;
      if (self->state_ == State::Closed) return;
      // While this is set, an arm_timer() reached from on_timer() skips the posting branch, which
      // is what stops an expiry that stays due from reposting itself forever.
      self->in_due_run_ = true;
      self->on_timer();
      self->in_due_run_ = false;
    });
    return;
  }
  if (expiry >= timer_at_) return;  // an earlier wake-up is armed; it re-arms when it fires
  timer_at_ = expiry;
  timer_.expires_at(from_ts(expiry));
  timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
    // Setting a new expiry cancels the previous wait, whose handler still runs. Armed for 500 and
    // then for 300, the handler of 500 finds 300 here and leaves the newer mark alone.
    if (self->timer_at_ == expiry) self->timer_at_ = UINT64_MAX;
    if (ec || self->state_ == State::Closed) return;
    self->on_timer();
  });
}

// The order matters: a closing period is handled without ngtcp2, and a linger that ran out closes
// the connection before ngtcp2's expiry is processed.
void ConnectionImpl::on_timer() {
  const TimePoint t = now();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (t >= period_end_) {
      finalize();
    } else {
      // The wake-up can be older than the current deadline, so firing early just arms the timer
      // again.
      arm_timer();
    }
    return;
  }
  if (linger_ && t >= linger_deadline_) {
    close_app(0, "");
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, to_ts(t));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Goes straight to Closed with no close packet and no closing period, as does the handshake
    // timeout below.
    record_close(CloseReason{CloseReason::Origin::Local, CloseReason::Kind::IdleTimeout, 0, ""});
    finalize();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    record_close(CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport, 0, "handshake timed out"});
    finalize();
    return;
  }
  if (rv != 0) {
    // No packet caused this failure, so there is no source address to blame.
    handle_read_error(rv, nullptr, t);
    return;
  }
  flush(t);
}

// ---- closing ----

void ConnectionImpl::close_app(std::uint64_t code, std::string_view reason) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  // Cut once, before use, so the frame sent and the reason recorded locally carry the same text.
  const std::string_view r = reason.substr(0, kMaxReasonLen);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
  enter_closing(ccerr, CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Application, code, std::string(r)},
                now());
}

void ConnectionImpl::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason reason, TimePoint t) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  // Must come before state_ changes: record_close() reports a failed incoming connection only
  // while the state is still Handshaking.
  record_close(std::move(reason));
  std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, nullptr, buf.data(), buf.size(), &ccerr, to_ts(t));
  state_ = State::Closing;
  // If no close packet could be written the connection still closes; close_pkt_ then stays empty
  // and on_packet() has nothing to repeat.
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    close_pkt_ = std::move(buf);
    core_->path().send(*peer_, close_pkt_, close_pkt_.size(), t);
  }
  end_period(t);
}

// The peer closed first, so nothing is sent; the reason is taken from the frame ngtcp2 received.
void ConnectionImpl::enter_draining(TimePoint t) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  CloseReason r;
  r.origin = CloseReason::Origin::Remote;
  r.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseReason::Kind::Application
                                                                              : CloseReason::Kind::Transport;
  r.code = ccerr.error_code;
  if (ccerr.reason != nullptr) {
    r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), std::min(ccerr.reasonlen, kMaxReasonLen));
  }
  if (r.kind == CloseReason::Kind::Transport && r.code == kTlsAlertNoApplicationProtocol && client_) {
    // Set before record_close(), which builds the dialler's error from handshake_error() and so
    // prefers this text to the bare alert number.
    tls_failure_ = "the peer does not accept the application protocol \"" + alpn_ + "\"";
  }
  record_close(std::move(r));
  state_ = State::Draining;
  end_period(t);
}

void ConnectionImpl::end_period(TimePoint t) {
  // Three probe timeouts (RFC 9000 section 10.2), during which late packets
  // are absorbed instead of looking like a new connection.
  const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
  // A probe timeout of 100 ms gives a period of 300 ms.
  period_end_ = t + duration_cast<Duration>(nanoseconds(3 * pto));
  // The mark has to be reset, or arm_timer() would take the cancelled wake-up for one still
  // pending and return without arming.
  timer_at_ = UINT64_MAX;
  timer_.cancel();
  arm_timer();
}

// The most specific cause wins: the TLS failure text, then the recorded reason, then a general
// message.
Error ConnectionImpl::handshake_error() const {
  if (tls_failure_) return Error(*tls_failure_);
  if (close_reason_) return Error(close_reason_->to_string());
  return Error("connection closed");
}

// The first reason recorded stays; later calls return at once. This is also the one place where
// everything still waiting on the connection gets its result.
void ConnectionImpl::record_close(CloseReason reason) {
  if (close_reason_) return;
  close_reason_ = reason;
  linger_ = false;
  {
    // The lock covers just the copies other threads read and is released before any waiter is
    // completed below.
    std::lock_guard lock(snap_mu_);
    snap_close_ = reason;
    path_watchers_.clear();  // closes their queues
  }
  if (waiting(handshake_waiter_)) {
    handshake_timer_.cancel();
    // Moved out first, so nothing later can complete the same waiter again.
    auto w = std::move(handshake_waiter_);
    Error failed("handshake with " + short_id(expected_id_) + "... failed", handshake_error());
    // One address that answered wrongly (somebody else's endpoint, a refusal)
    // says nothing about the dialled endpoint's other ways.
    if (!(dial_ && handshake_fault_ && core_->redial(w, *dial_, *handshake_fault_, failed))) {
      // When redial() returns true the dial goes on elsewhere, so this connection must not
      // complete the waiter.
      w->complete(std::move(failed));
    }
  }
  const Error e = closed_error(reason);
  for (auto& [id, st] : streams_) {
    if (!st->send_error) fail_send(*st, e);
    // A stream whose end has already arrived keeps its receiving half intact, so the reader is not
    // given an error in place of data that is complete.
    if (!st->recv_error && !(st->fin_received)) fail_recv(*st, e);
  }
  for (auto& st : incoming_) {
    fail_send(*st, e);
    fail_recv(*st, e);
  }
  for (auto& w : accept_waiters_) {
    if (waiting(w)) w->complete(e);
  }
  accept_waiters_.clear();
  for (auto& w : open_waiters_) {
    if (waiting(w)) w->complete(e);
  }
  open_waiters_.clear();
  for (auto& w : closed_waiters_) {
    if (waiting(w)) w->complete(reason);
  }
  closed_waiters_.clear();
  if (!client_ && state_ == State::Handshaking) core_->on_incoming_failed(this);
}

// Ends the connection locally without telling the peer. A TLS failure noted earlier is kept, as it
// is closer to the cause.
void ConnectionImpl::abandon(const std::string& why) {
  if (state_ == State::Closed) return;
  tls_failure_ = tls_failure_.value_or(why);
  record_close(CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport, 0, why});
  finalize();
}

void ConnectionImpl::finalize() {
  if (state_ == State::Closed) return;
  if (!close_reason_) {
    // Recorded while state_ still has its old value, for the same reason as in enter_closing().
    record_close(CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Application, 0, "endpoint closed"});
  }
  state_ = State::Closed;
  timer_.cancel();
  handshake_timer_.cancel();
  // Handles may share these states after the table lets go of them, so each is marked first.
  for (auto& [id, st] : streams_) st->closed = true;
  streams_.clear();
  send_queue_.clear();
  incoming_.clear();
  core_->remove_connection(this);
}

// ---- lingering after the last handle ----

void ConnectionImpl::on_hold_released() {
  // If the connection is already ending, the last handle has nothing left to decide.
  if (state_ != State::Established && state_ != State::Handshaking) return;
  if (linger_done()) {
    close_app(0, "");
    return;
  }
  linger_ = true;
  // Upper bound of the wait: on_timer() closes with code 0 at this time even if data is still
  // unacknowledged.
  linger_deadline_ = now() + kLingerLimit;
  arm_timer();
}

bool ConnectionImpl::linger_done() const {
  for (const auto& [id, st] : streams_) {
    // Data of a failed or closed stream will not be sent any more, so waiting for it would only
    // use up the linger limit.
    if (st->send_error || st->closed) continue;
    if (st->send.has_unsent() || (st->fin_requested && !st->fin_sent)) return false;
  }
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // Nothing unsent is not enough, as packets may still be lost; zero bytes in flight means none is
  // awaiting acknowledgement, on any stream.
  return cs.bytes_in_flight == 0;
}

}  // namespace zof::net::detail
