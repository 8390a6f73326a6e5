// Internal: one QUIC connection on ngtcp2, driven from the endpoint's strand.
// Every member function runs on the strand unless it says otherwise.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/connection.hpp"
#include "net/path_socket.hpp"
#include "net/stream_buffers.hpp"
#include "net/strand_op.hpp"
#include "net/tls.hpp"

namespace zof::net::detail {

class EndpointCore;
class ConnectionImpl;

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxReasonLen = 1024;

struct StreamState {
  StreamState(std::int64_t stream_id, BlockPool* pool) : id(stream_id), send(pool), recv(pool) {}
  const std::int64_t id;

  // Sending half.
  SendBuffer send;
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  std::uint64_t blocked_in_flush = 0;  // flow-control blocked during this flush round
  std::optional<Error> send_error;     // set: writes fail with it
  Pending<Status> write_waiter;
  ByteSpan write_rest;  // the waiting write's data not yet copied

  // Receiving half.
  RecvBuffer recv;
  bool fin_received = false;
  std::optional<Error> recv_error;  // set: reads fail with it
  Pending<Result<std::size_t>> read_waiter;
  std::span<std::uint8_t> read_target;

  bool closed = false;  // ngtcp2 has forgotten the stream
};

// Shared by every application handle of one connection; when the last one
// goes, the connection closes (after lingering for its finished data).
struct ConnectionHold {
  explicit ConnectionHold(std::shared_ptr<ConnectionImpl> i) : impl(std::move(i)) {}
  ~ConnectionHold();
  std::shared_ptr<ConnectionImpl> impl;
};

struct SendGuard {
  std::shared_ptr<ConnectionImpl> impl;
  std::shared_ptr<StreamState> st;
  ~SendGuard();
};

struct RecvGuard {
  std::shared_ptr<ConnectionImpl> impl;
  std::shared_ptr<StreamState> st;
  ~RecvGuard();
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };

  static Result<std::shared_ptr<ConnectionImpl>> make_client(std::shared_ptr<EndpointCore> core,
                                                             std::shared_ptr<Peer> peer, const EndpointId& expected,
                                                             std::string alpn, TimePoint now);
  static Result<std::shared_ptr<ConnectionImpl>> make_server(std::shared_ptr<EndpointCore> core,
                                                             std::shared_ptr<Peer> peer, const ngtcp2_pkt_hd& hd,
                                                             TimePoint now);
  ~ConnectionImpl();  // any thread
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  const Strand& strand() const;
  State state() const { return state_; }
  bool is_client() const { return client_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  Peer& peer() { return *peer_; }

  // Packet I/O, from the endpoint.
  void on_packet(const Source& from, std::span<std::uint8_t> pkt, TimePoint now);
  void after_batch(TimePoint now);
  void flush(TimePoint now);
  void schedule_flush();

  // What a client was asked to dial, so that a candidate address that fails
  // the handshake can be dropped and the rest tried again.
  struct Dial {
    EndpointAddr addr;
    std::string alpn;
    TimePoint deadline{};
    std::shared_ptr<std::weak_ptr<ConnectionImpl>> attempt;
  };
  void set_dial(Dial dial) { dial_ = std::move(dial); }

  // Client: waits for the handshake (or failure / limit).
  void wait_handshake(const Pending<Result<Connection>>& p, Duration limit);
  void cancel_handshake_wait();
  // Server: the handle given to the application once accepted.
  Connection make_handle();

  // Ending.
  void close_app(std::uint64_t code, std::string_view reason);
  // Ends without telling the peer (the handshake did not finish in time).
  void abandon(const std::string& why);
  // Drops everything now; the endpoint is going away.
  void finalize();

  // Application operations (see connection.cpp).
  void start_open_bi(const std::shared_ptr<ConnectionHold>& hold, const Pending<Result<BiStream>>& p);
  void start_accept_bi(const std::shared_ptr<ConnectionHold>& hold, const Pending<Result<BiStream>>& p);
  void cancel_stream_waiter(const Pending<Result<BiStream>>& p);
  void start_write(const std::shared_ptr<StreamState>& st, ByteSpan data, const Pending<Status>& p);
  void start_finish(const std::shared_ptr<StreamState>& st, const Pending<Status>& p);
  void reset_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code);
  void start_read(const std::shared_ptr<StreamState>& st, std::span<std::uint8_t> buf,
                  const Pending<Result<std::size_t>>& p);
  void stop_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code);
  void start_closed_wait(const Pending<CloseReason>& p);
  void on_hold_released();
  void on_send_dropped(const std::shared_ptr<StreamState>& st);
  void on_recv_dropped(const std::shared_ptr<StreamState>& st);

  // Any thread.
  std::optional<CloseReason> close_reason_snapshot() const;
  PathKind path_snapshot() const;
  PathWatch watch_path();
  std::optional<SocketAddr> remote_address_snapshot() const;
  ConnectionStats stats_snapshot() const;

 private:
  friend struct Callbacks;
  ConnectionImpl(std::shared_ptr<EndpointCore> core, std::shared_ptr<Peer> peer, bool client);
  Status init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                     std::uint32_t version, TimePoint now);

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                          StreamState* st);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, StreamState* st);
  int on_stream_reset(std::int64_t id, std::uint64_t code, StreamState* st);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len, StreamState* st);
  int on_extend_max_stream_data(StreamState* st);
  int on_extend_max_local_bidi();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  static int verify_peer(gnutls_session_t session);

  // Internals.
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  BiStream make_bistream(const std::shared_ptr<ConnectionHold>& hold, const std::shared_ptr<StreamState>& st);
  std::shared_ptr<ConnectionHold> hold();
  void queue_send(const std::shared_ptr<StreamState>& st);
  std::shared_ptr<StreamState> next_sendable();
  void account_sent(StreamState& st, ngtcp2_ssize datalen, bool fin_offered);
  bool send_batch(std::size_t len, std::size_t segment, TimePoint now);
  // One call into ngtcp2 for the next packet, with stream data when a stream has some.
  struct PacketWrite {
    enum class Kind : std::uint8_t { Packet, Nothing, Again, Fatal } kind;
    std::size_t size = 0;  // Packet
    int error = 0;         // Fatal: the ngtcp2 error
  };
  PacketWrite write_packet(std::uint8_t* out, std::size_t max_pkt, ngtcp2_tstamp ts);
  // Packets of one size in txbuf_, sent as one GSO batch.
  struct Batch {
    std::size_t len = 0;
    std::size_t segment = 0;
  };
  struct BatchLimits {
    std::size_t packet_size = 0;
    std::size_t packets = 1;
  };
  enum class FillEnd : std::uint8_t { Full, Done, Closed };
  FillEnd fill_batch(Batch& b, const BatchLimits& limits, ngtcp2_tstamp ts, TimePoint now, int& calls);
  void close_on_write_error(int error, TimePoint now);
  void credit(StreamState& st, std::size_t n);
  void continue_write(StreamState& st);
  void fail_send(StreamState& st, const Error& e);
  void fail_recv(StreamState& st, const Error& e);
  void retry_open_waiters();
  void arm_timer();
  void on_timer();
  void handle_read_error(int rv, const Source* from, TimePoint now);
  void note_handshake_fault(const Source* from);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason reason, TimePoint now);
  void enter_draining(TimePoint now);
  void record_close(CloseReason reason);
  void end_period(TimePoint now);
  void publish_path();
  void update_stats();
  bool linger_done() const;
  Error handshake_error() const;

  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<Peer> peer_;
  const bool client_;
  State state_ = State::Handshaking;
  EndpointId expected_id_{};
  EndpointId remote_id_{};
  std::string alpn_;
  std::optional<std::string> tls_failure_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};
  std::vector<std::vector<std::uint8_t>> cids_;  // registered with the endpoint

  BlockPool pool_;  // before the streams: they give blocks back to it
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<Pending<Result<BiStream>>> accept_waiters_;
  std::deque<Pending<Result<BiStream>>> open_waiters_;
  std::vector<std::weak_ptr<ConnectionHold>> open_waiter_holds_;
  std::vector<Pending<CloseReason>> closed_waiters_;
  std::weak_ptr<ConnectionHold> hold_;
  bool handed_out_ = false;
  bool linger_ = false;
  TimePoint linger_deadline_{};
  bool open_retry_ = false;

  Pending<Result<Connection>> handshake_waiter_;
  std::optional<Dial> dial_;
  // The direct address whose packet ended the client's handshake (another
  // identity, a refusal or a close), if one did.
  std::optional<SocketAddr> handshake_fault_;
  asio::steady_timer handshake_timer_;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool due_posted_ = false;  // an expiry that was already due is queued on the strand
  bool in_due_run_ = false;  // that queued expiry is being handled
  bool flush_scheduled_ = false;
  std::uint64_t flush_round_ = 0;
  bool touched_ = false;
  friend class EndpointCore;

  std::vector<std::uint8_t> txbuf_;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t close_resend_counter_ = 0;
  TimePoint period_end_{};
  std::optional<CloseReason> close_reason_;
  TimePoint created_{};
  std::optional<Duration> handshake_time_;
  std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;

  // Strand-side copies, to touch the snapshot only on changes.
  PathKind path_seen_ = PathKind::Direct;
  std::optional<SocketAddr> remote_seen_;

  mutable std::mutex snap_mu_;
  std::optional<CloseReason> snap_close_;
  PathKind snap_path_ = PathKind::Direct;
  std::optional<SocketAddr> snap_remote_;
  ConnectionStats snap_stats_;
  std::vector<QueueSender<PathKind>> path_watchers_;
};

}  // namespace zof::net::detail
