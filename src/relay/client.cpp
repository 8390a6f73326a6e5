#include "relay/client.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstring>

#include "base/diag.hpp"
#include "relay/tls.hpp"
#include "relay/tls_dial.hpp"

namespace zof::relay {

namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxControlQueued = 64;
// A connection that stayed up this long resets the backoff.
constexpr auto kStableConnection = std::chrono::seconds(10);


Error io_error(std::string_view what, const error_code& ec) { return Error(std::string(what), Error(ec.message())); }

}  // namespace

// One connection attempt and, once logged in, the live connection.
class RelayClient::Connection {
 public:
  Connection(asio::strand<asio::any_io_executor> strand, asio::ssl::context& tls)
      : stream(tcp::socket(strand), tls), timer(strand) {}
  void close() {
    closed = true;
    error_code ec;
    stream.next_layer().close(ec);
    timer.cancel();
  }

  TlsStream stream;
  asio::steady_timer timer;  // keep-alive
  bool logged_in = false;
  FrameReader reader;
  Bytes write_buf;
  bool closed = false;
  Clock::time_point last_rx = Clock::now();
  std::uint64_t ping_token = 0;
  Clock::time_point ping_sent{};
  std::string close_reason;
  // Called before each wait for more bytes from the relay: the frames read
  // so far are all handled.
  std::function<void()> before_read;

  Task<Result<Frame>> read_frame() {
    for (;;) {
      auto f = reader.next();
      if (!f.ok()) co_return std::move(f).error();
      if (*f) {
        last_rx = Clock::now();
        co_return **f;
      }
      if (before_read) before_read();
      auto dst = reader.prepare(kReadChunk);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(dst.data(), dst.size()), use_tuple);
      reader.commit(n);
      if (ec) co_return io_error("relay connection lost", ec);
    }
  }
};

Result<std::shared_ptr<RelayClient>> RelayClient::create(asio::any_io_executor ex, ClientOptions options) {
  if (sodium_init() < 0) return Error("libsodium failed to initialise");
  ZOF_TRY(HostPort target, parse_relay_url(options.url));
  std::optional<ProxyConfig> proxy;
  if (options.proxy_url) {
    ZOF_TRY(proxy, parse_proxy_url(*options.proxy_url));
  }
  if (!options.signer) return Error("relay client needs a signer");
  ZOF_CHECK(shared_client_tls());
  return std::shared_ptr<RelayClient>(
      new RelayClient(std::move(ex), std::move(options), std::move(target), std::move(proxy)));
}

RelayClient::RelayClient(asio::any_io_executor ex, ClientOptions options, HostPort target,
                         std::optional<ProxyConfig> proxy)
    : strand_(asio::make_strand(ex)), options_(std::move(options)), target_(std::move(target)),
      proxy_(std::move(proxy)), backoff_timer_(strand_), wake_(strand_), drain_timer_(strand_) {}

RelayClient::~RelayClient() = default;

void RelayClient::set_handlers(EventHandler on_event, StateHandler on_state) {
  on_event_ = std::move(on_event);
  on_state_ = std::move(on_state);
}

void RelayClient::start() {
  asio::co_spawn(strand_, run(shared_from_this()), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      diagf("relay client stopped by an internal error: ", ex.what());
    }
  });
}

void RelayClient::stop() {
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->backoff_timer_.cancel();
    bool pending = false;
    {
      std::lock_guard lock(self->mu_);
      pending = self->out_bytes_ > 0 || self->writing_;
    }
    if (!self->conn_ || !pending) {
      if (self->conn_) self->conn_->close();
      self->wake_.cancel();
      self->drained_ = true;
      return;
    }
    // Packets already queued usually include the endpoint's connection
    // closes: let the writer hand them to the relay (it closes the
    // connection when done), but not for longer than kStopDrain.
    self->drain_timer_.expires_after(kStopDrain);
    self->drain_timer_.async_wait([self, conn = self->conn_](error_code) {
      conn->close();
      self->wake_.cancel();
      self->drained_ = true;
    });
  });
}

ClientState RelayClient::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

RelayClient::Counters RelayClient::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

Task<bool> RelayClient::wait_connected(Clock::duration limit) {
  auto end = Clock::now() + limit;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    if (state().connected) co_return true;
    if (Clock::now() >= end || stopped_) co_return false;
    t.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(10), end - Clock::now()));
    co_await t.async_wait(use_tuple);
  }
}

bool RelayClient::send(const EndpointId& dest, ByteSpan datagram) {
  return send_batch(dest, datagram, datagram.size()) == 1;
}

std::size_t RelayClient::send_batch(const EndpointId& dest, ByteSpan batch, std::size_t segment) {
  // Segment 0: the batch is one datagram. An empty batch is one empty
  // datagram, as send() of one.
  if (segment == 0) segment = batch.size();
  const std::size_t count = batch.empty() ? 1 : (batch.size() + segment - 1) / segment;
  std::unique_lock lock(mu_);
  if (segment > kMaxDatagram || !connected_ || stopped_) {
    counters_.dropped += count;
    return 0;
  }
  // Every datagram of the batch goes into one entry, up to what the queue
  // still takes; the writer counts an entry of packets by its size.
  const std::size_t room = options_.queue_bytes > out_bytes_ ? options_.queue_bytes - out_bytes_ : 0;
  Bytes frames;
  frames.reserve(std::min(room, count * (kFrameHeaderSize + kIdSize + segment)));
  std::size_t queued = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * segment;
    const std::size_t len = std::min(segment, batch.size() - std::min(off, batch.size()));
    const std::size_t size = kFrameHeaderSize + kIdSize + len;
    if (frames.size() + size > room) break;
    const std::size_t at = frames.size();
    frames.resize(at + size);
    write_packet_prefix(frames.data() + at, FrameType::SendPacket, dest, len);
    if (len != 0) std::memcpy(frames.data() + at + kFrameHeaderSize + kIdSize, batch.data() + off, len);
    ++queued;
  }
  counters_.dropped += count - queued;
  if (queued == 0) return 0;
  out_bytes_ += frames.size();
  out_.push_back(std::move(frames));
  counters_.sent += queued;
  if (writer_waiting_) {
    writer_waiting_ = false;
    lock.unlock();
    asio::post(strand_, [w = weak_from_this()] {
      if (auto s = w.lock()) s->wake_.cancel();
    });
  }
  return queued;
}

std::optional<Bytes> RelayClient::make_addr_probe(const AddrNonce& nonce) const {
  std::lock_guard lock(mu_);
  if (!state_.connected || !addr_key_ || state_.addr_ports.empty()) return std::nullopt;
  return encode_addr_probe(*addr_key_, options_.id, nonce);
}

Result<SocketAddr> RelayClient::open_addr_answer(ByteSpan answer) const {
  std::lock_guard lock(mu_);
  if (!addr_key_) return Error("not logged in to the relay");
  return open_answer(*addr_key_, options_.id, answer);
}

void RelayClient::set_state(bool connected, std::optional<Clock::duration> latency, std::string error) {
  ClientState copy;
  {
    std::lock_guard lock(mu_);
    bool was = state_.connected;
    connected_ = connected;
    if (!connected) {
      out_.clear();
      out_bytes_ = 0;
      out_control_ = 0;
      if (addr_key_) sodium_memzero(addr_key_->data(), addr_key_->size());
      addr_key_.reset();
      state_.addr_ports.clear();
      state_.relay_ip.reset();
    }
    state_.connected = connected;
    state_.latency = latency;
    if (!error.empty() || connected) state_.last_error = std::move(error);
    if (connected && !was) ++counters_.connects;
    copy = state_;
  }
  if (on_state_ && !stopped_) on_state_(copy);
}

void RelayClient::deliver(ClientEvent ev) { burst_.push_back(std::move(ev)); }

void RelayClient::flush_events() {
  if (burst_.empty()) return;
  {
    std::lock_guard lock(mu_);
    counters_.received += burst_.size();
  }
  std::vector<ClientEvent> events;
  events.swap(burst_);
  if (on_event_ && !stopped_) on_event_(std::move(events));
}

Task<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  auto backoff = options_.backoff_initial;
  std::string last_logged;
  while (!stopped_) {
    auto began = Clock::now();
    Status st = co_await connect_and_serve();
    bool was_connected = state().connected;
    conn_.reset();
    if (stopped_) break;
    std::string why = st.ok() ? "relay connection ended" : st.error().to_string();
    if (was_connected) diagf("relay ", options_.url, " disconnected: ", why);
    else if (why != last_logged) diagf("relay ", options_.url, " unreachable: ", why);
    last_logged = why;
    set_state(false, std::nullopt, why);
    if (was_connected && Clock::now() - began >= kStableConnection) backoff = options_.backoff_initial;
    // Full jitter between half and the whole backoff keeps many clients of a
    // restarted relay from coming back in one wave.
    auto ms = backoff.count();
    auto delay = std::chrono::milliseconds(ms / 2 + randombytes_uniform(static_cast<std::uint32_t>(ms / 2 + 1)));
    backoff = std::min(options_.backoff_max, backoff * 2);
    backoff_timer_.expires_after(delay);
    co_await backoff_timer_.async_wait(use_tuple);
  }
  set_state(false, std::nullopt, "stopped");
}

Task<Status> RelayClient::connect_and_serve() {
  ZOF_CO_TRY(auto tls, shared_client_tls());
  auto conn = std::make_shared<Connection>(strand_, *tls);
  conn_ = conn;
  // Everything up to the login must finish in time; the deadline closes the
  // socket under whatever step is waiting.
  asio::steady_timer deadline(strand_, options_.connect_timeout);
  deadline.async_wait([conn](error_code ec) {
    if (!ec && !conn->logged_in) conn->close();
  });
  struct CancelOnExit {
    asio::steady_timer& t;
    ~CancelOnExit() { t.cancel(); }
  } cancel_deadline{deadline};
  if (stopped_) co_return Error("stopped");

  {
    auto dialling = dial_tls(conn->stream, target_, proxy_, options_.connect_timeout, &conn->closed);
    Status dialled = co_await std::move(dialling);
    if (conn->closed) co_return Error("relay connect timed out");
    ZOF_CO_CHECK(dialled);
  }
  ZOF_CO_CHECK(co_await upgrade(*conn));
  ZOF_CO_CHECK(co_await login(*conn));
  conn->logged_in = true;
  deadline.cancel();
  if (stopped_) co_return Error("stopped");
  co_return co_await serve(conn);
}

// Asks the relay to switch the TLS connection over to its frame protocol.
Task<Status> RelayClient::upgrade(Connection& conn) {
  http::request<http::empty_body> req{http::verb::get, kUpgradePath, 11};
  req.set(http::field::host, target_.port == 443 ? target_.host : target_.authority());
  req.set(http::field::upgrade, kProtocolToken);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::user_agent, "zof/" ZOF_VERSION);
  auto [wec, wn] = co_await http::async_write(conn.stream, req, use_tuple);
  if (wec) co_return io_error("relay connection lost", wec);
  boost::beast::flat_buffer buf(8192);
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(conn.stream, buf, parser, use_tuple);
  if (rec) co_return io_error("relay sent no valid answer to the upgrade", rec);
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols || !header_lists(res[http::field::upgrade], kProtocolToken)) {
    co_return Error(str_cat("relay refused the upgrade: ", res.result_int(), " ", std::string(res.reason())));
  }
  // Frames the relay sent right behind its answer.
  auto rest = buf.data();
  auto dst = conn.reader.prepare(rest.size());
  asio::buffer_copy(asio::buffer(dst.data(), dst.size()), rest);
  conn.reader.commit(rest.size());
  co_return ok();
}

// Signs the relay's challenge, which is bound to this TLS session.
Task<Status> RelayClient::login(Connection& conn) {
  ZOF_CO_TRY(Frame f, co_await conn.read_frame());
  if (f.type != FrameType::Challenge) co_return Error("relay sent no challenge");
  ZOF_CO_TRY(Challenge challenge, parse_challenge(f.payload));
  ZOF_CO_TRY(Bytes exporter, tls_exporter(conn.stream));
  Signature sig = options_.signer(auth_message(challenge, exporter, options_.id));
  Bytes auth = encode_auth(options_.id, sig);
  auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer(auth), use_tuple);
  if (wec) co_return io_error("relay connection lost", wec);
  ZOF_CO_TRY(Frame answer, co_await conn.read_frame());
  if (answer.type == FrameType::Close) {
    ZOF_CO_TRY(CloseView c, parse_close(answer.payload));
    co_return Error(str_cat("relay refused the login: ", c.text));
  }
  if (answer.type != FrameType::AuthOk) co_return Error("relay answered the login with an unexpected frame");
  co_return ok();
}

Task<Status> RelayClient::serve(std::shared_ptr<Connection> conn) {
  // The key that MACs address-discovery probes comes from this TLS session,
  // so an answer for another session, or from anyone off the path, fails.
  auto addr_key = tls_exporter(conn->stream, kAddrExporterLabel);
  std::optional<SocketAddr> relay_ip;
  if (!proxy_) {
    error_code rec;
    auto remote = conn->stream.next_layer().remote_endpoint(rec);
    if (!rec) {
      const auto a = remote.address();
      relay_ip = a.is_v4() ? SocketAddr::v4(a.to_v4().to_bytes(), 0) : SocketAddr::v6(a.to_v6().to_bytes(), 0);
    }
  }
  {
    std::lock_guard lock(mu_);
    out_.clear();
    out_bytes_ = 0;
    out_control_ = 0;
    writer_waiting_ = false;
    ++state_.session;
    state_.addr_ports.clear();
    state_.relay_ip = relay_ip;
    addr_key_.reset();
    if (addr_key.ok() && addr_key->size() == AddrKey{}.size()) {
      addr_key_.emplace();
      std::copy(addr_key->begin(), addr_key->end(), addr_key_->begin());
      sodium_memzero(addr_key->data(), addr_key->size());
    }
  }
  set_state(true, std::nullopt, "");
  diagf("relay ", options_.url, " connected");

  // Writer and keep-alive run beside the reader on the strand; all three end
  // when the connection is closed.
  asio::co_spawn(strand_, write_loop(shared_from_this(), conn), asio::detached);
  asio::co_spawn(strand_, keepalive_loop(shared_from_this(), conn), asio::detached);

  // The reader goes on while a stop drains: stop() (or the writer, once the
  // queued packets are out) closes the connection. Ending here at the stop
  // closed it under the writer whenever a frame came in meanwhile, and the
  // endpoint's last packets (its connection closes) were lost: the peer then
  // kept the connection until its idle time-out.
  Status result = ok();
  conn->before_read = [this] { flush_events(); };
  while (!conn->closed) {
    auto f = co_await conn->read_frame();
    if (!f.ok()) {
      result = conn->close_reason.empty() ? std::move(f).error() : Error(conn->close_reason);
      break;
    }
    if (std::optional<Status> end = handle_frame(*conn, *f)) {
      result = std::move(*end);
      break;
    }
  }
  flush_events();
  conn->before_read = nullptr;
  conn->close();
  wake_.cancel();
  if (stopped_) {
    drain_timer_.cancel();
    drained_ = true;
  }
  co_return result;
}

// One frame of a logged-in connection; a value ends the connection.
std::optional<Status> RelayClient::handle_frame(Connection& conn, const Frame& f) {
  switch (f.type) {
    case FrameType::RecvPacket: {
      auto p = parse_packet(f.payload);
      if (!p.ok()) return Status(p.error());
      deliver(ClientEvent{ClientEvent::Kind::Packet, p->id, Bytes(p->datagram.begin(), p->datagram.end()), {}});
      return std::nullopt;
    }
    case FrameType::PeerGone: {
      auto g = parse_peer_gone(f.payload);
      if (!g.ok()) return Status(g.error());
      deliver(ClientEvent{ClientEvent::Kind::PeerGone, g->id, {}, g->reason});
      return std::nullopt;
    }
    case FrameType::Ping: {
      auto token = parse_ping(f.payload);
      if (!token.ok()) return Status(token.error());
      push_control(encode_ping(FrameType::Pong, *token));
      return std::nullopt;
    }
    case FrameType::Pong: {
      auto token = parse_ping(f.payload);
      if (!token.ok()) return Status(token.error());
      if (*token == conn.ping_token && conn.ping_sent != Clock::time_point{}) {
        set_state(true, Clock::now() - conn.ping_sent, "");
        conn.ping_sent = {};
      }
      return std::nullopt;
    }
    case FrameType::AddrInfo: {
      auto ports = parse_addr_ports(f.payload);
      if (!ports.ok()) return Status(ports.error());
      ClientState copy;
      {
        std::lock_guard lock(mu_);
        state_.addr_ports = std::move(*ports);
        copy = state_;
      }
      if (on_state_ && !stopped_) on_state_(copy);
      return std::nullopt;
    }
    case FrameType::Close: {
      auto c = parse_close(f.payload);
      return c.ok() ? Status(Error(str_cat("relay closed the connection: ", c->text))) : Status(c.error());
    }
    case FrameType::Challenge:
    case FrameType::Auth:
    case FrameType::AuthOk:
    case FrameType::SendPacket:
      return Status(Error(str_cat("relay sent an unexpected frame of type ", static_cast<int>(f.type))));
    default:
      // A newer relay may say more than this client knows.
      return std::nullopt;
  }
}

void RelayClient::push_control(Bytes frame) {
  std::unique_lock lock(mu_);
  if (out_control_ >= kMaxControlQueued) return;
  ++out_control_;
  out_.push_front(std::move(frame));
  if (writer_waiting_) {
    writer_waiting_ = false;
    lock.unlock();
    wake_.cancel();
  }
}

Task<void> RelayClient::write_loop(std::shared_ptr<RelayClient> self, std::shared_ptr<Connection> conn) {
  while (!conn->closed) {
    std::unique_lock lock(mu_);
    if (stopped_ && out_bytes_ == 0) {
      // Stopping and every queued packet is written. Closing the socket now,
      // with the relay's frames still coming in unread, would send a reset
      // and drop what the kernel has not sent yet; so only our side is shut
      // (the relay reads on to the end and closes), and the reader ends the
      // drain when the relay has closed, or the drain timer does.
      lock.unlock();
      error_code ignored;
      conn->stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (out_.empty()) {
      writer_waiting_ = true;
      lock.unlock();
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    conn->write_buf.clear();
    while (!out_.empty() &&
           (conn->write_buf.empty() || conn->write_buf.size() + out_.front().size() <= kWriteBatch)) {
      Bytes& f = out_.front();
      conn->write_buf.insert(conn->write_buf.end(), f.begin(), f.end());
      if (f[0] == static_cast<std::uint8_t>(FrameType::SendPacket)) {
        out_bytes_ -= f.size();
      } else {
        --out_control_;
      }
      out_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(conn->write_buf), use_tuple);
    {
      std::lock_guard relock(mu_);
      writing_ = false;
    }
    if (ec) conn->close();
  }
}

Task<void> RelayClient::keepalive_loop(std::shared_ptr<RelayClient> self, std::shared_ptr<Connection> conn) {
  while (!conn->closed) {
    if (Clock::now() - conn->last_rx > options_.idle_timeout) {
      conn->close_reason = "relay stopped answering";
      conn->close();
      break;
    }
    conn->ping_token = (std::uint64_t{randombytes_random()} << 32) | randombytes_random();
    conn->ping_sent = Clock::now();
    push_control(encode_ping(FrameType::Ping, conn->ping_token));
    conn->timer.expires_after(options_.keepalive);
    co_await conn->timer.async_wait(use_tuple);
  }
}

}  // namespace zof::relay
