// One client connection of the relay server, from the TLS handshake through
// the HTTP requests and the upgrade to the framed relay protocol. Internal to
// the server (see server.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/socket_addr.hpp"
#include "relay/addr_probe.hpp"
#include "relay/protocol.hpp"
#include "relay/tls.hpp"
#include "relay/token_bucket.hpp"

namespace zof::relay {

class RelayServer;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RelayServer& server, boost::asio::ip::tcp::socket socket);
  ~Session();

  void start();
  // Ends the session: with a reason the client is told why first (within a
  // short linger time).
  void close(std::optional<CloseReason> reason);

  bool authenticated() const { return state_ == State::Open; }
  const EndpointId& id() const { return id_; }

  // Queues a packet from src for this client; false when the queue is full
  // (the packet is dropped, as UDP would).
  bool push_packet(const EndpointId& src, ByteSpan datagram);
  // Queues a control frame; these bypass the byte limit but have a count cap.
  void push_control(Bytes frame);
  // Remembers a peer that sent to this client, to tell it when this client leaves.
  void note_sender(const EndpointId& src);
  const std::vector<EndpointId>& senders() const { return senders_; }
  bool replaced() const { return replaced_; }
  void mark_replaced() { replaced_ = true; }
  // The answer to an address-discovery probe that claims this session's id
  // and came from `seen`; nullopt for a bad mac, a replayed nonce or a
  // client over its probe rate.
  std::optional<Bytes> answer_addr_probe(ByteSpan probe, const SocketAddr& seen);

 private:
  enum class State { Handshake, Open, Closing, Closed };

  boost::asio::awaitable<void> run(std::shared_ptr<Session> self);
  // Serves plain HTTPS requests until one asks for the upgrade; true then.
  boost::asio::awaitable<bool> serve_http();
  boost::asio::awaitable<bool> authenticate();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  boost::asio::awaitable<void> keepalive_loop(std::shared_ptr<Session> self);
  // Reads until reader_ holds one whole frame; nullopt on a closed or failed stream.
  boost::asio::awaitable<std::optional<Frame>> read_frame();
  void handle_frame(const Frame& f);
  void handle_send(ByteSpan payload);
  void wake_writer();
  void hard_close();

  RelayServer& server_;
  TlsStream stream_;
  State state_ = State::Handshake;
  bool upgraded_ = false;
  bool replaced_ = false;
  bool stream_ended_ = false;
  EndpointId id_{};
  FrameReader reader_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_control_ = 0;
  Bytes write_buf_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer keepalive_;
  TokenBucket bucket_;
  std::chrono::steady_clock::time_point last_rx_;
  std::vector<EndpointId> senders_;
  EndpointId last_gone_{};
  std::chrono::steady_clock::time_point last_gone_at_{};
  std::uint64_t next_ping_ = 1;
  // Address discovery: the key bound to this TLS session, the last nonces
  // seen (a replayed probe gets no second answer) and the probe rate.
  std::optional<AddrKey> addr_key_;
  std::array<AddrNonce, 8> recent_nonces_{};
  std::size_t next_nonce_slot_ = 0;
  TokenBucket probe_bucket_;
};

}  // namespace zof::relay
