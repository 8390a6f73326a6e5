/*
 * Drives one QUIC connection on top of ngtcp2: it creates the client or server side, feeds
 * received packets in, and turns ngtcp2's C callbacks into stream data, finished waits and
 * connection id updates. A packet enters at on_packet(), ngtcp2 calls back through Callbacks into
 * the on_... methods, and an error it returns goes to handle_read_error(), which decides between
 * ignoring, draining and closing. Connection and stream state belongs to the endpoint's strand,
 * which is why the guards' destructors post to it. What other threads may read is copied into
 * snap_ fields under snap_mu_.
 */
#include "net/connection_impl.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.hpp"
#include "net/endpoint_core.hpp"
#include "net/quic_clock.hpp"
#include "net/udp_batch.hpp"

namespace zof::net::detail {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;


// Ids come from libsodium's random generator, so two connections picking the same one is not a
// practical concern.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

// ZOF_QUIC_LOG=1 prints ngtcp2's own event log (for debugging the transport).
void log_printf(void* user_data, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Keeps the time to the eight digits printed, so the stamp starts again from zero every 100
  // seconds.
  const auto us = duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count() % 100000000;
  std::fprintf(stderr, "%08lld %s %s\n", static_cast<long long>(us),
               static_cast<ConnectionImpl*>(user_data)->is_client() ? "C" : "S", line);
}

bool quic_log_enabled() {
  // The variable is read once, on first use; changing it later has no effect. Unset, empty or
  // starting with '0' means off.
  static const bool on = [] {
    const char* v = std::getenv("ZOF_QUIC_LOG");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

std::string stream_code_text(std::uint64_t code) { return "code " + std::to_string(code); }

}  // namespace

// Trampolines from ngtcp2's C callbacks to the connection.
struct Callbacks {
  // user_data is the `this` pointer that init_common() gives to ngtcp2, and the destructor deletes
  // conn_, so it stays valid for every callback.
  static ConnectionImpl* self(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }
  static int handshake_completed(ngtcp2_conn*, void* u) { return self(u)->on_handshake_completed(); }
  // `su` is the raw pointer set by add_stream(). It is null for a stream that has none attached,
  // which the handlers have to check.
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* u, void* su) {
    return self(u)->on_recv_stream_data(flags, id, data, len, static_cast<StreamState*>(su));
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* u) { return self(u)->on_stream_open(id); }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* u,
                          void* su) {
    return self(u)->on_stream_close(flags, id, code, static_cast<StreamState*>(su));
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void* su) {
    return self(u)->on_stream_reset(id, code, static_cast<StreamState*>(su));
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* u, void* su) {
    return self(u)->on_acked_stream_data(id, offset, len, static_cast<StreamState*>(su));
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* u, void* su) {
    return self(u)->on_extend_max_stream_data(static_cast<StreamState*>(su));
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* u) {
    return self(u)->on_extend_max_local_bidi();
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* u) {
    return self(u)->on_new_cid(cid, token, cidlen);
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return self(u)->on_remove_cid(cid);
  }

  // The two sides differ only in how they start: a client derives the initial keys itself and may
  // receive a Retry, while a server derives them from the client's first packet. The remaining
  // crypto work goes to ngtcp2's helper library, and the callbacks after it lead to this class.
  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    return cb;
  }
};

// ---- handles' guards ----

ConnectionHold::~ConnectionHold() {
  // The last handle can go away on any thread, so the work is posted. impl is copied out because
  // the hold is gone when the lambda runs; the copy also keeps the connection alive until then.
  auto i = impl;
  asio::post(i->strand(), [i] { i->on_hold_released(); });
}

// Like the hold above, but for one half of a stream; the posted lambda keeps both the connection
// and the stream state alive.
SendGuard::~SendGuard() {
  auto i = impl;
  asio::post(i->strand(), [i, s = st] { i->on_send_dropped(s); });
}

RecvGuard::~RecvGuard() {
  auto i = impl;
  asio::post(i->strand(), [i, s = st] { i->on_recv_dropped(s); });
}

// ---- creation ----

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointCore> core, std::shared_ptr<Peer> peer, bool client)
    : core_(std::move(core)),
      peer_(std::move(peer)),
      client_(client),
      handshake_timer_(core_->strand()),
      timer_(core_->strand()) {}

ConnectionImpl::~ConnectionImpl() {
  // conn_ goes before the TLS session because it was given the session as its native handle.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  tls_.reset();
}

const Strand& ConnectionImpl::strand() const { return core_->strand(); }

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::make_client(std::shared_ptr<EndpointCore> core,
                                                                    std::shared_ptr<Peer> peer,
                                                                    const EndpointId& expected, std::string alpn,
                                                                    TimePoint t) {
  // The object must be owned by a shared_ptr before init_common() runs, since that calls
  // shared_from_this().
  std::shared_ptr<ConnectionImpl> c(new ConnectionImpl(std::move(core), std::move(peer), true));
  c->expected_id_ = expected;
  c->alpn_ = std::move(alpn);
  // The expected id and protocol are set first because init_common() builds the TLS protocol list
  // from alpn_. Both ids are random: a client has to invent the server's first destination id too.
  ZOF_CHECK(c->init_common(random_cid(), random_cid(), nullptr, NGTCP2_PROTO_VER_V1, t));
  return c;
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::make_server(std::shared_ptr<EndpointCore> core,
                                                                    std::shared_ptr<Peer> peer,
                                                                    const ngtcp2_pkt_hd& hd, TimePoint t) {
  std::shared_ptr<ConnectionImpl> c(new ConnectionImpl(std::move(core), std::move(peer), false));
  // The ids swap roles: the client's source id is where we send to, and we choose a fresh one for
  // ourselves. The destination id the client made up is passed on as the original one.
  ZOF_CHECK(c->init_common(hd.scid, random_cid(), &hd.dcid, hd.version, t));
  // Until the client learns our id it keeps addressing its own choice.
  c->core_->add_cid(hd.dcid.data, hd.dcid.datalen, c);
  // cids_ lists the ids registered with the core for this connection, so this temporary one
  // belongs in it too.
  c->cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  return c;
}

Status ConnectionImpl::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                                   std::uint32_t version, TimePoint t) {
  const EndpointConfig& cfg = core_->config();
  const TransportConfig& tc = cfg.transport;
  created_ = t;

  const SocketAddr local = PathSocket::local_synthetic();
  const RawSockaddr la = to_sockaddr(local);
  const RawSockaddr ra = to_sockaddr(peer_->synthetic_addr());
  // The storage copies both addresses, so the local variables may go out of scope.
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(la.storage), la.len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(ra.storage), ra.len, nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Sets the starting point of ngtcp2's time; the timestamps passed later must come from the same
  // clock and not run backwards.
  settings.initial_ts = to_ts(t);
  switch (cfg.congestion) {
    case CongestionControl::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case CongestionControl::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case CongestionControl::Bbr2: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
    case CongestionControl::Reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  // These are ceilings up to which ngtcp2 may grow the receive windows; the sizes the connection
  // starts with are the initial_max values below.
  settings.max_window = tc.max_connection_window;
  settings.max_stream_window = tc.max_stream_window;
  settings.handshake_timeout = to_ngtcp2(tc.handshake_timeout);
  settings.rand_ctx.native_handle = nullptr;
  if (quic_log_enabled()) settings.log_printf = log_printf;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = tc.stream_window;
  params.initial_max_stream_data_bidi_remote = tc.stream_window;
  // With this and the stream count below at zero, the peer cannot open unidirectional streams at
  // all.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = tc.connection_window;
  params.initial_max_streams_bidi = tc.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ngtcp2(tc.idle_timeout);
  params.active_connection_id_limit = 4;
  // Only the server passes an original id. It must return that id so the client can check that its
  // first packet was not altered on the way, and only a server may send a reset token during the
  // handshake.
  if (original_dcid != nullptr) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  }

  const ngtcp2_callbacks cb = Callbacks::make(client_);
  int rv = client_ ? ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings, &params,
                                            nullptr, this);
  if (rv != 0) return Error(std::string("create QUIC connection: ") + ngtcp2_strerror(rv));

  // The TLS session holds the address of conn_ref_, and the crypto helpers and verify_peer() find
  // their way back through it, so it has to live as long as the session.
  conn_ref_.get_conn = Callbacks::get_conn;
  conn_ref_.user_data = this;
  // A client offers exactly the protocol it dialled with; a server puts forward all those
  // configured.
  std::vector<std::string> alpns = client_ ? std::vector<std::string>{alpn_} : cfg.alpns;
  ZOF_TRY(tls_, make_tls_session(core_->tls(), client_, alpns, &ConnectionImpl::verify_peer, &conn_ref_));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ngtcp2(tc.keep_alive));

  // Registered last, so an earlier failure leaves no id in the core pointing to a half-built
  // connection.
  core_->add_cid(scid.data, scid.datalen, shared_from_this());
  cids_.emplace_back(scid.data, scid.data + scid.datalen);
  return ok();
}

// ---- TLS peer check ----

int ConnectionImpl::verify_peer(gnutls_session_t session) {
  // Called by GnuTLS with the session alone. Returning -1 fails the handshake; the readable cause
  // is left in tls_failure_, since an alert carries just a number.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnectionImpl*>(ref->user_data);
  auto key = tls_peer_key(session);
  if (!key.ok()) {
    self->tls_failure_ = key.error().to_string();
    return -1;
  }
  // A client knows whom it dialled and insists on that key. A server has no expectation: it takes
  // the key presented and makes it the remote id.
  if (self->client_ && *key != self->expected_id_) {
    self->tls_failure_ = "the peer's key " + short_id(*key) + "... is not the endpoint id dialled (" +
                         short_id(self->expected_id_) + "...)";
    return -1;
  }
  self->remote_id_ = *key;
  return 0;
}

// ---- incoming packets ----

void ConnectionImpl::on_packet(const Source& from, std::span<std::uint8_t> pkt, TimePoint t) {
  switch (state_) {
    case State::Closed:
    case State::Draining:
      return;
    case State::Closing:
      // Repeat the close for a peer that keeps sending, backing off.
      ++close_resend_counter_;
      // True when the counter is a power of two, so the close is repeated for packets 1, 2, 4, 8
      // and so on: 4 & 3 is 0 and sends, 6 & 5 is 4 and does not.
      if (!close_pkt_.empty() && (close_resend_counter_ & (close_resend_counter_ - 1)) == 0) {
        core_->path().send(*peer_, close_pkt_, close_pkt_.size(), t);
      }
      return;
    default:
      break;
  }
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, nullptr, pkt.data(), pkt.size(), to_ts(t));
  if (rv != 0) {
    handle_read_error(rv, &from, t);
    return;
  }
  core_->path().note_authenticated(*peer_, from, t);
  // remote_seen_ is the strand's own copy, so the usual case of an unchanged address costs no
  // lock.
  if (peer_->direct_path() != remote_seen_) {
    remote_seen_ = peer_->direct_path();
    std::lock_guard lock(snap_mu_);
    snap_remote_ = remote_seen_;
  }
}

// Remembers which direct address answered wrongly, for record_close() to pass to redial(). Must be
// called before the connection is closed, as the state test fails afterwards. Relayed packets and
// failures of the server side leave it unset.
void ConnectionImpl::note_handshake_fault(const Source* from) {
  if (from != nullptr && client_ && state_ == State::Handshaking && from->kind == Source::Kind::Direct) {
    handshake_fault_ = from->addr;
  }
}

// `from`: where the packet that failed came from (none for a timer's failure).
void ConnectionImpl::handle_read_error(int rv, const Source* from, TimePoint t) {
  // ngtcp2 reports this after it has received the peer's close frame.
  if (rv == NGTCP2_ERR_DRAINING) {
    note_handshake_fault(from);
    enter_draining(t);
    return;
  }
  // The connection is to vanish silently, so no close packet is written and there is no closing
  // period.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    note_handshake_fault(from);
    record_close(CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport, 0, "connection dropped"});
    finalize();
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    note_handshake_fault(from);
    // The alert goes to the peer in the close frame while the local reason gets the fuller text
    // from verify_peer(), if there is one. Alert 42, for instance, is recorded as code 0x100 + 42
    // = 0x12a.
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    std::string why = tls_failure_.value_or("TLS handshake failed (alert " + std::to_string(alert) + ")");
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    enter_closing(ccerr,
                  CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport,
                              static_cast<std::uint64_t>(0x100 + alert), why},
                  t);
    return;
  }
  // Two groups go on to the close below: errors fatal to ngtcp2 or raised by our callbacks, which
  // skip this block, and the protocol violations listed in it. NGTCP2_ERR_PROTO therefore closes
  // the connection, while a discarded packet returns with the connection untouched.
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
    // NGTCP2_ERR_DISCARD_PKT and friends: the packet is ignored.
    if (rv != NGTCP2_ERR_PROTO && rv != NGTCP2_ERR_FLOW_CONTROL && rv != NGTCP2_ERR_STREAM_STATE &&
        rv != NGTCP2_ERR_FINAL_SIZE && rv != NGTCP2_ERR_TRANSPORT_PARAM && rv != NGTCP2_ERR_FRAME_ENCODING &&
        rv != NGTCP2_ERR_ACK_FRAME && rv != NGTCP2_ERR_STREAM_LIMIT && rv != NGTCP2_ERR_CONNECTION_ID_LIMIT &&
        rv != NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM && rv != NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM &&
        rv != NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE && rv != NGTCP2_ERR_AEAD_LIMIT_REACHED) {
      return;
    }
  }
  note_handshake_fault(from);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // Translates the library error into the QUIC code to send, which the recorded reason then reads
  // back from ccerr. If one of our callbacks failed, the real cause is in tls_failure_, which
  // handshake_error() puts before this text.
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  enter_closing(ccerr,
                CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Transport, ccerr.error_code,
                            std::string("QUIC error: ") + ngtcp2_strerror(rv)},
                t);
}

// ---- callbacks ----

int ConnectionImpl::on_handshake_completed() {
  const TimePoint t = now();
  handshake_time_ = t - created_;
  auto selected = tls_selected_alpn(tls_.get());
  if (client_) {
    // TLS may finish without any protocol chosen, so the result is checked rather than assumed.
    // Failing the callback makes ngtcp2_conn_read_pkt() return an error, and the connection closes
    // through handle_read_error().
    if (!selected || *selected != alpn_) {
      tls_failure_ = "the peer did not select the application protocol \"" + alpn_ + "\"";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    state_ = State::Established;
    update_stats();
    if (waiting(handshake_waiter_)) {
      handshake_timer_.cancel();
      // The waiter is moved out before it completes, so a later record_close() finds no handshake
      // left to fail.
      auto w = std::move(handshake_waiter_);
      w->complete(make_handle());
    }
  } else {
    if (!selected) {
      tls_failure_ = "no application protocol was agreed";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The server learns the protocol only now, from the TLS selection.
    alpn_ = *selected;
    state_ = State::Established;
    // verify_peer() has set remote_id_ during this handshake, so the packets' sender can now be
    // tied to a key. peer_ is replaced by whatever entry identify() returns.
    peer_ = core_->path().identify(peer_, remote_id_);
    update_stats();
    // Comes after the state change, so the core is told of an established connection and a later
    // close no longer counts as a failed incoming one.
    core_->on_incoming_ready(this);
  }
  return 0;
}

std::shared_ptr<StreamState> ConnectionImpl::add_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>(id, &pool_);
  streams_[id] = st;
  // ngtcp2 keeps a raw pointer that streams_ owns. Entries are removed when ngtcp2 closes the
  // stream or in finalize(), after which no more packets are read.
  ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
  return st;
}

int ConnectionImpl::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = add_stream(id);
  // Hands the stream to the longest-waiting accept that is still alive and discards cancelled ones
  // on the way.
  while (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (!waiting(w)) continue;
    auto h = hold();
    if (!h) break;
    w->complete(make_bistream(h, st));
    return 0;
  }
  incoming_.push_back(std::move(st));
  return 0;
}

int ConnectionImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t len, StreamState* st) {
  if (st == nullptr) {
    // A stream we no longer track: give the credit back and drop the data.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    // The connection window is shared by all streams, so credit for dropped bytes must be returned
    // as well; otherwise each dropped byte would shrink it for good and finally stall the others.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  bytes_received_ += len;
  // The reading side has already failed, so nobody will consume these bytes.
  if (st->recv_error) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  // Copies straight into the waiting reader's buffer, but only when nothing is buffered, or bytes
  // would overtake older ones. If 1000 bytes arrive for a 600-byte read, 600 are delivered and
  // credited at once; the other 400 are buffered without credit, so a slow reader holds the sender
  // back.
  if (len > 0 && waiting(st->read_waiter) && st->recv.size() == 0) {
    const std::size_t n = std::min(len, st->read_target.size());
    std::memcpy(st->read_target.data(), data, n);
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // Cleared before the waiter completes, because from then on the buffer belongs to the caller
    // again.
    st->read_target = {};
    auto w = std::move(st->read_waiter);
    w->complete(n);
    data += n;
    len -= n;
  }
  if (len > 0) st->recv.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    st->fin_received = true;
    // A read still waiting here got no data from this call, so it ends with 0. If bytes are
    // buffered, the end has to wait until they have been read.
    if (waiting(st->read_waiter) && st->recv.size() == 0) {
      st->read_target = {};
      auto w = std::move(st->read_waiter);
      w->complete(std::size_t{0});
    }
  }
  return 0;
}

int ConnectionImpl::on_stream_reset(std::int64_t id, std::uint64_t code, StreamState* st) {
  if (st == nullptr) return 0;
  // After the end has arrived the data is complete, so a late reset no longer matters to the
  // reader.
  if (!st->recv_error && !st->fin_received) {
    fail_recv(*st, Error("stream reset by peer with " + stream_code_text(code)));
  }
  return 0;
}

int ConnectionImpl::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, StreamState* st) {
  if (st != nullptr) {
    st->closed = true;
    const bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    // Only a half that has not ended properly is failed, and an error set earlier is kept because
    // it is more precise.
    if (!st->fin_received && !st->recv_error) {
      fail_recv(*st, Error(coded ? "stream reset by peer with " + stream_code_text(code) : "stream closed"));
    }
    // Sending succeeded only if the end went out and every byte was acknowledged: with 5000
    // written and 4000 acknowledged, the half is failed.
    const bool send_done = st->fin_sent && !st->send.has_unsent() && st->send.acked() == st->send.written();
    if (!send_done && !st->send_error) {
      fail_send(*st, Error(coded ? "stream stopped by peer with " + stream_code_text(code) : "stream closed"));
    }
    // A handle may keep the stream state for long after this, so its send buffer is given back
    // now.
    st->send.release();
    // Has to happen before the erase below, which can drop the last reference to st.
    std::erase_if(send_queue_, [st](const auto& s) { return s.get() == st; });
  }
  streams_.erase(id);
  // Returns one slot to the peer for a stream it opened. Without this a peer allowed 8 streams
  // could never open a ninth, even with all the others finished. For streams we opened, the peer
  // does this counting.
  if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  return 0;
}

int ConnectionImpl::on_acked_stream_data(std::int64_t, std::uint64_t offset, std::uint64_t len, StreamState* st) {
  if (st == nullptr) return 0;
  // ack_to() takes an end position: offset 3000 with length 1200 acknowledges everything up to
  // 4200. The space this frees may let a blocked write go on.
  st->send.ack_to(offset + len);
  if (waiting(st->write_waiter)) continue_write(*st);
  return 0;
}

int ConnectionImpl::on_extend_max_stream_data(StreamState* st) {
  // The peer has widened this stream's window, so it no longer counts as blocked.
  if (st != nullptr) st->blocked_in_flush = 0;
  return 0;
}

int ConnectionImpl::on_extend_max_local_bidi() {
  // Just a flag: waiting opens are not served from inside the ngtcp2 callback.
  open_retry_ = true;
  return 0;
}

int ConnectionImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Registered before ngtcp2 announces the id to the peer, so the first packet that uses it
  // already finds this connection.
  core_->add_cid(cid->data, cidlen, shared_from_this());
  cids_.emplace_back(cid->data, cid->data + cidlen);
  return 0;
}

int ConnectionImpl::on_remove_cid(const ngtcp2_cid* cid) {
  core_->remove_cid(cid->data, cid->datalen);
  std::erase_if(cids_, [cid](const auto& v) {
    // The length is compared first, which also keeps std::equal from reading past the id's bytes.
    return v.size() == cid->datalen && std::equal(v.begin(), v.end(), cid->data);
  });
  return 0;
}

// ---- snapshots ----

void ConnectionImpl::publish_path() {
  const PathKind k = peer_->selected();
  // Compares the strand's own copies, so an unchanged path needs no lock.
  if (k == path_seen_ && peer_->direct_path() == remote_seen_) return;
  path_seen_ = k;
  remote_seen_ = peer_->direct_path();
  std::lock_guard lock(snap_mu_);
  snap_remote_ = remote_seen_;
  // A new address on the same kind of path updates the snapshot but is not announced, since
  // watchers receive kinds only.
  if (k == snap_path_) return;
  snap_path_ = k;
  for (auto& w : path_watchers_) w.push(k);
}

void ConnectionImpl::update_stats() {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  std::lock_guard lock(snap_mu_);
  // Stays zero until the handshake has completed.
  snap_stats_.handshake_time = handshake_time_.value_or(Duration{});
  snap_stats_.smoothed_rtt = duration_cast<Duration>(nanoseconds(cs.smoothed_rtt));
  // ngtcp2 uses the maximum value for "no sample yet", which would otherwise appear as an absurdly
  // long time.
  snap_stats_.min_rtt = cs.min_rtt == UINT64_MAX ? Duration{} : duration_cast<Duration>(nanoseconds(cs.min_rtt));
  snap_stats_.cwnd = cs.cwnd;
  snap_stats_.bytes_sent = bytes_sent_;
  snap_stats_.bytes_received = bytes_received_;
  snap_stats_.udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
}

std::optional<CloseReason> ConnectionImpl::close_reason_snapshot() const {
  std::lock_guard lock(snap_mu_);
  return snap_close_;
}

PathKind ConnectionImpl::path_snapshot() const {
  std::lock_guard lock(snap_mu_);
  return snap_path_;
}

PathWatch ConnectionImpl::watch_path() {
  auto [tx, rx] = make_queue<PathKind>();
  // Reading the current kind and registering for changes happen under one lock, the same one
  // publish_path() holds while pushing, so no change can fall between the two or be reported
  // twice.
  std::lock_guard lock(snap_mu_);
  PathWatch w{snap_path_, std::move(rx)};
  // Once the connection has ended the sender is not kept; it is destroyed on return, which closes
  // the queue just as record_close() does for earlier watchers.
  if (!snap_close_) path_watchers_.push_back(std::move(tx));
  return w;
}

std::optional<SocketAddr> ConnectionImpl::remote_address_snapshot() const {
  std::lock_guard lock(snap_mu_);
  return snap_remote_;
}

// Returns the figures of the last update_stats() call, not live ones, so ngtcp2 is not touched
// from another thread.
ConnectionStats ConnectionImpl::stats_snapshot() const {
  std::lock_guard lock(snap_mu_);
  return snap_stats_;
}

}  // namespace zof::net::detail
