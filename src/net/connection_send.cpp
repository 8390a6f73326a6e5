// A connection's sending side: the queue of streams with data, and the
// flush that turns it into batches of QUIC packets for the path socket.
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

constexpr std::size_t kMaxBatch = 64;       // packets per GSO batch
constexpr int kMaxBatchesPerFlush = 16;     // then yield to other work on the strand
constexpr int kMaxWriteCallsPerFlush = 8192;
constexpr std::size_t kMaxVecs = 2;  // a packet never spans more than two 64 KiB blocks

}  // namespace

// ---- sending ----

void ConnectionImpl::schedule_flush() {
  if (flush_scheduled_ || state_ == State::Closed) return;
  flush_scheduled_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush(now());
  });
}

void ConnectionImpl::after_batch(TimePoint t) {
  if (open_retry_) retry_open_waiters();
  flush(t);
  if (linger_ && state_ == State::Established && linger_done()) close_app(0, "");
}

void ConnectionImpl::queue_send(const std::shared_ptr<StreamState>& st) {
  if (st->in_send_queue) return;
  st->in_send_queue = true;
  send_queue_.push_back(st);
}

std::shared_ptr<StreamState> ConnectionImpl::next_sendable() {
  for (std::size_t i = 0, n = send_queue_.size(); i < n; ++i) {
    auto st = send_queue_.front();
    const bool has_work = !st->send_error && !st->closed &&
                          (st->send.has_unsent() || (st->fin_requested && !st->fin_sent));
    if (!has_work) {
      st->in_send_queue = false;
      send_queue_.pop_front();
      continue;
    }
    if (st->blocked_in_flush == flush_round_) {
      // Blocked by flow control in this round: look at the others.
      send_queue_.pop_front();
      send_queue_.push_back(st);
      continue;
    }
    return st;
  }
  return nullptr;
}

void ConnectionImpl::account_sent(StreamState& st, ngtcp2_ssize datalen, bool fin_offered) {
  if (datalen < 0) return;
  st.send.mark_sent(static_cast<std::size_t>(datalen));
  bytes_sent_ += static_cast<std::uint64_t>(datalen);
  if (fin_offered && !st.send.has_unsent()) st.fin_sent = true;
}

ConnectionImpl::PacketWrite ConnectionImpl::write_packet(std::uint8_t* out, std::size_t max_pkt, ngtcp2_tstamp ts) {
  auto st = next_sendable();
  ngtcp2_vec vecs[kMaxVecs];
  std::size_t nvecs = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  std::int64_t sid = -1;
  bool fin_offered = false;
  if (st) {
    sid = st->id;
    flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    nvecs = st->send.unsent(vecs, kMaxVecs);
    std::uint64_t offered = 0;
    for (std::size_t i = 0; i < nvecs; ++i) offered += vecs[i].len;
    if (st->fin_requested && st->send.sent() + offered == st->send.written()) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      fin_offered = true;
    }
  }
  ngtcp2_ssize datalen = -1;
  const ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_, &path_.path, nullptr, out, max_pkt, &datalen, flags, sid, vecs, nvecs, ts);
  if (n < 0) {
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (st) account_sent(*st, datalen, fin_offered);
      return {PacketWrite::Kind::Again};
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
      st->blocked_in_flush = flush_round_;
      return {PacketWrite::Kind::Again};
    }
    if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && st) {
      if (!st->send_error) fail_send(*st, Error("stream stopped by peer"));
      return {PacketWrite::Kind::Again};
    }
    return {PacketWrite::Kind::Fatal, 0, static_cast<int>(n)};
  }
  if (st) {
    account_sent(*st, datalen, fin_offered);
    // Round-robin between streams, packet by packet.
    if (!send_queue_.empty() && send_queue_.front() == st) {
      send_queue_.pop_front();
      send_queue_.push_back(st);
    }
  }
  if (n == 0) return {PacketWrite::Kind::Nothing};
  return {PacketWrite::Kind::Packet, static_cast<std::size_t>(n)};
}

void ConnectionImpl::close_on_write_error(int error, TimePoint t) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, error, nullptr, 0);
  enter_closing(ccerr,
                CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport, ccerr.error_code,
                            std::string("QUIC error: ") + ngtcp2_strerror(error)},
                t);
}

ConnectionImpl::FillEnd ConnectionImpl::fill_batch(Batch& b, const BatchLimits& limits, ngtcp2_tstamp ts,
                                                   TimePoint t, int& calls) {
  std::size_t count = 0;
  while (count < limits.packets) {
    if (++calls > kMaxWriteCallsPerFlush) return FillEnd::Done;  // no progress worth the name: wait
    const PacketWrite w = write_packet(txbuf_.data() + b.len, limits.packet_size, ts);
    if (w.kind == PacketWrite::Kind::Again) continue;
    if (w.kind == PacketWrite::Kind::Fatal) {
      if (b.len > 0) send_batch(b.len, b.segment, t);
      close_on_write_error(w.error, t);
      return FillEnd::Closed;
    }
    if (w.kind == PacketWrite::Kind::Nothing) return FillEnd::Done;
    if (count > 0 && w.size > b.segment) {
      // A larger packet cannot join this GSO batch: send the batch, then
      // start the next one with this packet.
      send_batch(b.len, b.segment, t);
      std::memmove(txbuf_.data(), txbuf_.data() + b.len, w.size);
      b.len = 0;
      count = 0;
    }
    if (count == 0) b.segment = w.size;
    b.len += w.size;
    ++count;
    if (w.size < b.segment) break;  // a short packet ends a GSO batch
  }
  return FillEnd::Full;
}

void ConnectionImpl::flush(TimePoint t) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ++flush_round_;
  const ngtcp2_tstamp ts = to_ts(t);
  // Each packet gets room for the largest size we ever send, not just the
  // path's size so far: a path MTU probe is larger than the path's size,
  // and ngtcp2 skips the probe when the buffer cannot hold it (the path then
  // stays at 1200 bytes for good). Ordinary packets keep the path's size.
  BatchLimits limits;
  limits.packet_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  limits.packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_pkt, 1, kMaxBatch);
  if (txbuf_.size() < kMaxBatch * limits.packet_size) txbuf_.resize(kMaxBatch * limits.packet_size);

  int calls = 0;
  bool done = false;     // QUIC has nothing more to send now
  bool blocked = false;  // the kernel has no room: wait for on_writable
  for (int n = 0; n < kMaxBatchesPerFlush && !done; ++n) {
    if (core_->path().blocked()) {
      blocked = true;
      break;
    }
    Batch batch;
    const FillEnd end = fill_batch(batch, limits, ts, t, calls);
    if (end == FillEnd::Closed) return;
    done = end == FillEnd::Done;
    if (batch.len > 0 && !send_batch(batch.len, batch.segment, t)) blocked = true;
  }
  // Pace only once the handshake is done. The pacer's first interval comes
  // from the initial RTT guess (333 ms): after the client's 1200-byte
  // Initial it would hold the client's Finished back for ~22 ms on any
  // network, making the server finish a long way after the client.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (blocked) {
    core_->note_blocked(this);
  } else if (!done) {
    schedule_flush();  // more to send: carry on after other work on the strand
  }
  update_stats();
  arm_timer();
}

bool ConnectionImpl::send_batch(std::size_t len, std::size_t segment, TimePoint t) {
  const auto r = core_->path().send(*peer_, ByteSpan(txbuf_.data(), len), segment, t);
  publish_path();
  return r != PathSocket::SendResult::Blocked;
}

}  // namespace zof::net::detail
