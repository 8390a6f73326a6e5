/*
 * Carries one client connection from the TLS handshake to its end, moving state_ from Handshake
 * through Open and Closing to Closed. run() takes the handshake, the HTTP requests and the login
 * in turn under one deadline, then starts the writer and the keepalive and becomes the reader
 * itself. A received packet goes straight into the queue of the destination's session, whose own
 * write_loop() sends it. The coroutines share state_, the queue and the timers without locks, so
 * each checks state_ again after it has been suspended.
 */
#include "relay/session.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <array>
#include <exception>

#include "base/diag.hpp"
#include "relay/log.hpp"
#include "relay/server.hpp"

namespace zof::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Awaits with this token return the error code as a value instead of throwing, so a lost
// connection is an ordinary branch and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Write batches are coalesced up to this size so a burst of small packets
// costs one TLS record and one system call, not one per packet.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A TLS record's worth: one read then hands over a dozen packets at once.
constexpr std::size_t kReadChunk = 16 * 1024;
// Limits for what a client can make the relay hold or do: control frames waiting to be written,
// senders remembered per destination, HTTP requests on one connection, and the time a closing
// connection may linger.
constexpr std::size_t kMaxControlQueued = 256;
constexpr std::size_t kMaxSendersRemembered = 64;
constexpr int kMaxHttpRequests = 100;
constexpr auto kLinger = std::chrono::seconds(2);
// Address-discovery probes one client may have answered: a few per second
// is what an endpoint's probing needs, with room for a burst at start.
constexpr std::uint64_t kProbeRate = 10;
constexpr std::uint64_t kProbeBurst = 20;

// Completion for detached session coroutines: an exception (only allocation
// failure is expected) ends that session, never the server.
void log_failure(std::exception_ptr e) {
  // A coroutine that ended normally passes a null pointer.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logf("session error: ", ex.what());
  }
}


}  // namespace

Session::Session(RelayServer& server, asio::ip::tcp::socket socket)
    : server_(server), stream_(std::move(socket), *server.tls_), wake_(server.io_),
      deadline_(server.io_), keepalive_(server.io_),
      bucket_(server.options_.rate_bytes, server.options_.burst_bytes, Clock::now()),
      probe_bucket_(kProbeRate, kProbeBurst, Clock::now()) {}

// Every session reports back to the server when it is destroyed, so the server must outlive its
// sessions.
Session::~Session() { server_.session_closed(this); }

void Session::start() {
  // shared_from_this() needs an owning shared_ptr, so this cannot be done in the constructor. The
  // pointer handed to run() lives in the coroutine frame and keeps the session alive while it
  // runs.
  server_.session_opened(shared_from_this());
  asio::co_spawn(server_.io_, run(shared_from_this()), log_failure);
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  try {
    // Everything before AuthOk must finish in time, or the socket is closed
    // under whatever is waiting.
    deadline_.expires_after(server_.options_.handshake_timeout);
    // The state check matters because a cancelled timer may already have its completion queued;
    // without it, a login finishing just in time could still be cut off.
    deadline_.async_wait([self](error_code ec) {
      if (!ec && self->state_ == State::Handshake) self->hard_close();
    });
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec || state_ == State::Closed) {
      hard_close();
      co_return;
    }
    // The order is fixed: serve_http() returns true only after the upgrade, and authenticate()
    // then reads from the bytes it left in reader_. A false from either ends the connection, which
    // is also the normal end of a plain HTTP probe.
    if (!co_await serve_http() || !co_await authenticate()) {
      hard_close();
      co_return;
    }
    // The timer must be free again, since close() uses the same one for its linger time.
    deadline_.cancel();
    last_rx_ = Clock::now();
    // The writer starts only now, because a TLS stream takes one write at a time and the steps
    // before wrote to it directly. From here on write_loop() alone writes.
    asio::co_spawn(server_.io_, write_loop(self), log_failure);
    asio::co_spawn(server_.io_, keepalive_loop(self), log_failure);
    co_await read_loop();
  } catch (const std::exception& e) {
    logf("session error: ", e.what());
  }
  hard_close();
}

namespace {

// PUT and GET /records/<64 hex digits>: discovery by endpoint id.
void serve_record(RecordStore& records, const std::string& client, const http::request<http::string_body>& req,
                  http::response<http::string_body>& res) {
  res.set(http::field::cache_control, "no-store");
  // The caller has checked the prefix, so the substr() stays in range. All that follows it must be
  // the id.
  auto id = bytes32_from_hex(std::string_view(req.target()).substr(kRecordsPath.size()));
  if (!id.ok()) {
    res.result(http::status::not_found);
    res.body() = "not found\n";
    return;
  }
  const auto now = std::chrono::system_clock::now();
  if (req.method() == http::verb::get) {
    auto record = records.get(*id, now);
    if (!record) {
      res.result(http::status::not_found);
      res.body() = "no record for that endpoint\n";
      return;
    }
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/octet-stream");
    res.body().assign(record->begin(), record->end());
  } else if (req.method() == http::verb::put) {
    std::string why;
    // Each outcome of the store maps to one HTTP status. The text in why is used for Invalid only.
    switch (records.put(*id, as_bytes(req.body()), client, now, std::chrono::steady_clock::now(), &why)) {
      case RecordStore::PutResult::Stored:
        res.result(http::status::no_content);
        break;
      case RecordStore::PutResult::Older:
        res.result(http::status::conflict);
        res.body() = "a newer record of that endpoint is stored\n";
        break;
      case RecordStore::PutResult::Invalid:
        res.result(http::status::bad_request);
        res.body() = why + "\n";
        break;
      case RecordStore::PutResult::Full:
        res.result(http::status::service_unavailable);
        res.body() = "the record store is full\n";
        break;
      case RecordStore::PutResult::RateLimited:
        res.result(http::status::too_many_requests);
        res.body() = "too many records from this address\n";
        break;
    }
  } else {
    // HTTP requires a 405 response to list the allowed methods.
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, PUT");
  }
}

}  // namespace

asio::awaitable<bool> Session::serve_http() {
  // The buffer outlives the single request: bytes of a following request that were read along with
  // this one stay in it for the next parser.
  boost::beast::flat_buffer buf(8192);
  for (int i = 0; i < kMaxHttpRequests; ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(net::kMaxRecordSize);
    auto [ec, n] = co_await http::async_read(stream_, buf, parser, use_tuple);
    if (ec) co_return false;
    const auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(11);
    res.set(http::field::server, "zof-relay");
    bool keep = req.keep_alive();
    if (req.target() == kPingPath && req.method() == http::verb::get) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain");
      res.set(http::field::cache_control, "no-store");
      res.body() = kPingBody;
    } else if (req.target() == kUpgradePath) {
      // All three conditions must hold. A POST, a missing header or another protocol falls through
      // to the 426 below, which names the expected protocol.
      if (req.method() == http::verb::get &&
          header_lists(req[http::field::connection], "upgrade") &&
          header_lists(req[http::field::upgrade], kProtocolToken)) {
        http::response<http::empty_body> up{http::status::switching_protocols, 11};
        up.set(http::field::server, "zof-relay");
        up.set(http::field::upgrade, kProtocolToken);
        up.set(http::field::connection, "Upgrade");
        auto [wec, wn] = co_await http::async_write(stream_, up, use_tuple);
        if (wec) co_return false;
        // Bytes the client sent after the request belong to the frame stream.
        auto rest = buf.data();
        // Without this copy, a client that sends frames right behind its request would lose them,
        // since read_frame() looks only at reader_ and the socket.
        auto dst = reader_.prepare(rest.size());
        asio::buffer_copy(asio::buffer(dst.data(), dst.size()), rest);
        reader_.commit(rest.size());
        upgraded_ = true;
        co_return true;
      }
      res.result(http::status::upgrade_required);
      res.set(http::field::upgrade, kProtocolToken);
      res.body() = "this path speaks the zof relay protocol only\n";
      keep = false;
    } else if (req.target().starts_with(kRecordsPath)) {
      // Asking with an error code keeps a peer that has just disconnected from raising an
      // exception; its request is then filed under "?".
      boost::system::error_code ec;
      const auto remote = stream_.next_layer().remote_endpoint(ec);
      serve_record(server_.records(), ec ? std::string("?") : remote.address().to_string(), req, res);
    } else {
      res.result(http::status::not_found);
      res.body() = "not found\n";
    }
    res.keep_alive(keep);
    // Sets the content length from the body, so it must come after the body is complete.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream_, res, use_tuple);
    if (wec || !keep) co_return false;
  }
  co_return false;
}

asio::awaitable<std::optional<Frame>> Session::read_frame() {
  for (;;) {
    // Three outcomes: an error means an over-long frame, an empty result means that more bytes are
    // needed, and otherwise a whole frame is ready. Buffered frames are used up before the socket
    // is read again.
    auto f = reader_.next();
    if (!f.ok()) {
      close(CloseReason::TooLarge);
      co_return std::nullopt;
    }
    if (*f) co_return **f;
    auto dst = reader_.prepare(kReadChunk);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(dst.data(), dst.size()), use_tuple);
    reader_.commit(n);
    if (ec || state_ == State::Closed) {
      // Tells read_loop() that the stream itself is over, as opposed to a frame that could not be
      // accepted, where input is still worth draining.
      stream_ended_ = true;
      co_return std::nullopt;
    }
  }
}

asio::awaitable<bool> Session::authenticate() {
  Challenge challenge;
  // A new random challenge for each connection, signed together with the TLS exporter value, makes
  // a signature useless on any other connection.
  randombytes_buf(challenge.data(), challenge.size());
  Bytes frame = encode_challenge(challenge);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame), use_tuple);
  if (ec) co_return false;
  auto f = co_await read_frame();
  if (!f) co_return false;
  auto exporter = tls_exporter(stream_);
  if (f->type != FrameType::Auth || !exporter.ok()) co_return false;
  auto auth = parse_auth(f->payload);
  if (!auth.ok() || !verify_auth(challenge, *exporter, *auth)) {
    // Tell the client plainly, then hang up; the write is bounded by the
    // handshake deadline.
    Bytes no = encode_close(CloseReason::AuthFailed, to_string(CloseReason::AuthFailed));
    co_await asio::async_write(stream_, asio::buffer(no), use_tuple);
    co_return false;
  }
  // The id is taken over only after its signature has been verified; handle_send() uses it as the
  // source of every packet this client sends.
  id_ = auth->id;
  if (!server_.addr_ports().empty()) {
    auto key = tls_exporter(stream_, kAddrExporterLabel);
    // The size must match exactly because the key is copied into a fixed array. If it does not,
    // addr_key_ stays empty: the client is told no ports and its probes go unanswered.
    if (key.ok() && key->size() == AddrKey{}.size()) {
      addr_key_.emplace();
      std::copy(key->begin(), key->end(), addr_key_->begin());
      sodium_memzero(key->data(), key->size());
    }
  }
  state_ = State::Open;
  server_.claim(shared_from_this());
  Bytes okf = encode_auth_ok();
  // AuthOk goes ahead of anything already queued. The counter is raised by hand because
  // push_control() is bypassed and write_loop() will count the frame down. No wake-up is needed,
  // as the writer starts after this and finds the queue filled.
  queue_.push_front(std::move(okf));
  ++queued_control_;
  if (addr_key_) {
    // Second place, directly behind AuthOk, so the client knows the ports before any forwarded
    // packet reaches it.
    queue_.insert(std::next(queue_.begin()), encode_frame(FrameType::AddrInfo, encode_addr_ports(server_.addr_ports())));
    ++queued_control_;
  }
  co_return true;
}

asio::awaitable<void> Session::read_loop() {
  // Reading goes on while closing, so that input still arriving does not cut the connection before
  // the Close frame is delivered. Such frames are read and ignored.
  while (state_ == State::Open || state_ == State::Closing) {
    auto f = co_await read_frame();
    if (!f) {
      // After an over-long frame the stream cannot be parsed any more: read
      // and discard until the client hangs up or the linger time runs out,
      // so the Close frame reaches it before the connection ends.
      if (!stream_ended_ && state_ == State::Closing) {
        std::array<std::uint8_t, 4096> scratch;
        for (;;) {
          auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
          if (ec || state_ == State::Closed) break;
        }
      }
      break;
    }
    last_rx_ = Clock::now();
    // Every frame counts against the rate limit, pings included.
    bucket_.take(kFrameHeaderSize + f->payload.size(), last_rx_);
    if (state_ == State::Open) handle_frame(*f);
    // The rate limit pushes back on the sender by not reading.
    auto wait = bucket_.wait_time(Clock::now());
    if (wait > Clock::duration::zero() && state_ == State::Open) {
      asio::steady_timer t(server_.io_, wait);
      co_await t.async_wait(use_tuple);
    }
  }
}

void Session::handle_frame(const Frame& f) {
  // A case that returns has accepted its frame; one that breaks reaches the close below. That
  // covers malformed pings as well as types a logged-in client may not send, such as a second
  // Auth.
  switch (f.type) {
    case FrameType::SendPacket:
      handle_send(f.payload);
      return;
    case FrameType::Ping: {
      auto token = parse_ping(f.payload);
      if (!token.ok()) break;
      push_control(encode_ping(FrameType::Pong, *token));
      return;
    }
    case FrameType::Pong:
      if (!parse_ping(f.payload).ok()) break;
      return;
    default:
      break;
  }
  close(CloseReason::Protocol);
}

void Session::handle_send(ByteSpan payload) {
  auto p = parse_packet(payload);
  if (!p.ok()) {
    close(CloseReason::Protocol);
    return;
  }
  auto dest = server_.find(p->id);
  if (dest) {
    // Noted even if the packet is dropped next: a client that tried to reach this destination
    // wants to know when it departs.
    dest->note_sender(id_);
    if (dest->push_packet(id_, p->datagram)) {
      ++server_.stats_.packets;
      server_.stats_.bytes += p->datagram.size();
    } else {
      ++server_.stats_.drops;
    }
    return;
  }
  ++server_.stats_.unknown;
  // One notice per second for the same unknown id is plenty; a sender that
  // keeps going gets the rest dropped.
  auto now = Clock::now();
  // Only the latest unknown id is remembered. A packet to a different id gets its own notice at
  // once and takes its place.
  if (p->id == last_gone_ && now - last_gone_at_ < std::chrono::seconds(1)) return;
  last_gone_ = p->id;
  last_gone_at_ = now;
  push_control(encode_peer_gone(p->id, GoneReason::Unknown));
}

bool Session::push_packet(const EndpointId& src, ByteSpan datagram) {
  if (state_ != State::Open) return false;
  std::size_t size = kFrameHeaderSize + kIdSize + datagram.size();
  // The check includes the new frame. With a limit of 70000 and 69000 bytes waiting, a frame of
  // 1000 bytes just fits and one of 1200 is refused. The caller counts the refusal; the sender is
  // not told.
  if (queued_bytes_ + size > server_.options_.queue_bytes) return false;
  Bytes frame(size);
  // The datagram is a view into the sender's input, so it is copied into a frame of its own before
  // this returns. The source is the id the sender proved, not one it wrote.
  write_packet_prefix(frame.data(), FrameType::RecvPacket, src, datagram.size());
  if (!datagram.empty()) std::memcpy(frame.data() + kFrameHeaderSize + kIdSize, datagram.data(), datagram.size());
  queued_bytes_ += size;
  queue_.push_back(std::move(frame));
  wake_writer();
  return true;
}

void Session::push_control(Bytes frame) {
  // Control frames have their own limit by number and do not count towards queue_bytes, so a queue
  // full of packets cannot block a pong. Beyond 256 waiting frames, new ones are silently dropped.
  if (state_ == State::Closed || queued_control_ >= kMaxControlQueued) return;
  ++queued_control_;
  queue_.push_back(std::move(frame));
  wake_writer();
}

void Session::note_sender(const EndpointId& src) {
  if (std::find(senders_.begin(), senders_.end(), src) != senders_.end()) return;
  // The earliest noted sender makes room: the 65th distinct id pushes out the first. Sending again
  // does not move an id back to the end.
  if (senders_.size() >= kMaxSendersRemembered) senders_.erase(senders_.begin());
  senders_.push_back(src);
}

// Ends the wait in write_loop(). If the writer is busy this does nothing, and nothing is lost,
// because it looks at the queue again before it sleeps.
void Session::wake_writer() { wake_.cancel(); }

std::optional<Bytes> Session::answer_addr_probe(ByteSpan probe, const SocketAddr& seen) {
  if (state_ != State::Open || !addr_key_) return std::nullopt;
  // The key is checked before anything is recorded or charged, so forged probes cannot use up the
  // client's allowance. A repeated nonce is turned away before that point too.
  auto nonce = open_probe(*addr_key_, probe);
  if (!nonce.ok()) return std::nullopt;
  if (std::find(recent_nonces_.begin(), recent_nonces_.end(), *nonce) != recent_nonces_.end()) return std::nullopt;
  const auto now = Clock::now();
  if (probe_bucket_.wait_time(now) > Clock::duration::zero()) return std::nullopt;
  probe_bucket_.take(1, now);
  // The nonces form a ring in which each new one overwrites the oldest. Only answered probes get
  // here, so one refused for its rate can be sent again unchanged.
  recent_nonces_[next_nonce_slot_] = *nonce;
  next_nonce_slot_ = (next_nonce_slot_ + 1) % recent_nonces_.size();
  return encode_addr_answer(*addr_key_, id_, *nonce, seen);
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
  while (state_ != State::Closed) {
    if (queue_.empty()) {
      if (state_ == State::Closing) {
        // Everything said: half-close so the client sees the end after the
        // last frame, and let the reader wait for its side to close.
        error_code ec;
        stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
      }
      // The timer never fires by itself; it serves as a signal that wake_writer() raises by
      // cancelling it.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    write_buf_.clear();
    while (!queue_.empty() &&
           (write_buf_.empty() || write_buf_.size() + queue_.front().size() <= kWriteBatch)) {
      Bytes& f = queue_.front();
      write_buf_.insert(write_buf_.end(), f.begin(), f.end());
      // Must mirror push_packet() and push_control(): packets are counted in bytes, everything
      // else by number. The counts fall before the write finishes, so a batch on its way no longer
      // takes up room in the queue.
      if (f.size() > kFrameHeaderSize && f[0] == static_cast<std::uint8_t>(FrameType::RecvPacket)) {
        queued_bytes_ -= f.size();
      } else {
        --queued_control_;
      }
      queue_.pop_front();
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(write_buf_), use_tuple);
    if (ec) {
      // Closing the socket also fails the pending read, so the reader ends along with the writer.
      hard_close();
      co_return;
    }
  }
}

asio::awaitable<void> Session::keepalive_loop(std::shared_ptr<Session> self) {
  while (state_ == State::Open) {
    keepalive_.expires_after(server_.options_.keepalive);
    co_await keepalive_.async_wait(use_tuple);
    if (state_ != State::Open) break;
    // Idleness is looked at only once per keepalive interval. With the defaults of 15 and 45
    // seconds, a silent client is dropped between 45 and 60 seconds after its last frame.
    if (Clock::now() - last_rx_ > server_.options_.idle_timeout) {
      close(CloseReason::Idle);
      break;
    }
    push_control(encode_ping(FrameType::Ping, next_ping_++));
  }
}

void Session::close(std::optional<CloseReason> reason) {
  // The first reason wins; later calls change nothing.
  if (state_ == State::Closing || state_ == State::Closed) return;
  bool was_open = state_ == State::Open;
  state_ = State::Closing;
  // Leaving the registry first means that no other session finds this one and queues packets
  // behind the Close frame.
  if (was_open) server_.release(this);
  if (!upgraded_) {
    hard_close();
    return;
  }
  // With a reason, queued packets are dropped and the Close frame goes out
  // alone; without one the peer is gone and nothing will be read anyway.
  if (reason) {
    queue_.clear();
    queued_bytes_ = 0;
    // The Close frame is the only one left in the queue and write_loop() will count it down, so
    // the counter must be 1. A batch already being written is not affected, since it was copied to
    // write_buf_.
    queued_control_ = 1;
    queue_.push_back(encode_close(*reason, to_string(*reason)));
  }
  wake_writer();
  deadline_.expires_after(kLinger);
  // Bounds the wait for a client that never closes its side. The handler owns the session, so the
  // session still exists when the timer fires.
  deadline_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->hard_close();
  });
}

void Session::hard_close() {
  if (state_ == State::Closed) return;
  // Only an open session is still registered; one that came through close() was released there.
  if (state_ == State::Open) server_.release(this);
  // The state is set before anything is cancelled, so every coroutine that wakes up sees Closed
  // and finishes. With that the last references to the session go away.
  state_ = State::Closed;
  error_code ec;
  wake_.cancel();
  deadline_.cancel();
  keepalive_.cancel();
  stream_.next_layer().close(ec);
}

}  // namespace zof::relay
