// A QUIC connection to another endpoint and its bidirectional streams, as
// C++20 awaitables. Handles are cheap to copy and safe to use from any thread
// of the runtime; the connection's state lives on its endpoint's strand and
// every operation hops there and back.
//
// Lifetime: a connection stays open while any handle to it (Connection,
// SendStream, RecvStream) exists or until it is closed. When the last handle
// goes away the connection is closed with code 0, after the data already
// finished on its streams has been acknowledged (at most kLingerLimit), so
// "write, finish, drop" delivers the data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/types.hpp"

namespace zof::net {

namespace detail {
class ConnectionImpl;
struct StreamState;
struct ConnectionHold;
struct SendGuard;
struct RecvGuard;
}  // namespace detail

inline constexpr std::chrono::seconds kLingerLimit{5};

// Why a connection ended.
struct CloseReason {
  enum class Origin : std::uint8_t { Local, Remote };
  enum class Kind : std::uint8_t {
    Application,  // closed by the application with a code and reason
    Transport,    // QUIC or TLS error (code is the QUIC transport error code)
    IdleTimeout,  // no packet from the peer for the idle timeout
  };
  Origin origin = Origin::Local;
  Kind kind = Kind::Application;
  std::uint64_t code = 0;
  std::string reason;  // the reason bytes of the CONNECTION_CLOSE frame

  // e.g. "closed by peer with code 7: bye", "timed out (no packets from peer)",
  // "closed locally: transport error 0x178 (TLS alert 120): ...".
  std::string to_string() const;
  bool operator==(const CloseReason&) const = default;
};

struct ConnectionStats {
  // Client: first Initial sent to handshake completed. Server: first Initial
  // received to handshake completed.
  Duration handshake_time{};
  Duration smoothed_rtt{};
  Duration min_rtt{};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_sent = 0;      // stream payload bytes handed to QUIC
  std::uint64_t bytes_received = 0;  // stream payload bytes received
  // The UDP payload size the path carries now: 1200 until path MTU
  // discovery confirms larger packets.
  std::size_t udp_payload = 0;
};

// The selected path now, and every later change (the queue closes when the
// connection ends).
struct PathWatch {
  PathKind current = PathKind::Direct;
  QueueReceiver<PathKind> changes;
};

// The sending half of a stream. One write at a time.
class SendStream {
 public:
  SendStream() = default;
  std::int64_t id() const;

  // Completes when all of data has been accepted into the stream's bounded
  // send buffer (so it waits while the peer or the network is slower).
  Task<Status> write(ByteSpan data);
  // Ends the stream after the data written so far.
  Task<Status> finish();
  // Abandons the stream: data not yet delivered is dropped and the peer's
  // reads fail with this code. No effect after finish() was acknowledged.
  void reset(std::uint64_t code);
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class detail::ConnectionImpl;
  std::shared_ptr<detail::ConnectionHold> hold_;
  std::shared_ptr<detail::StreamState> st_;
  std::shared_ptr<detail::SendGuard> guard_;
};

// The receiving half of a stream. One read at a time.
class RecvStream {
 public:
  RecvStream() = default;
  std::int64_t id() const;

  // Reads up to buf.size() bytes; 0 means the stream ended (for a non-empty buf).
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // Fills buf completely; ending early is an error.
  Task<Status> read_exact(std::span<std::uint8_t> buf);
  // Reads until the stream ends. More than limit bytes is an error (the
  // stream is then stopped).
  Task<Result<Bytes>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending (its writes fail with this code).
  void stop(std::uint64_t code);
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class detail::ConnectionImpl;
  std::shared_ptr<detail::ConnectionHold> hold_;
  std::shared_ptr<detail::StreamState> st_;
  std::shared_ptr<detail::RecvGuard> guard_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  // The peer's endpoint id, proved by its TLS handshake.
  const EndpointId& remote_id() const;
  // The application protocol both sides agreed on.
  const std::string& alpn() const;
  bool is_client() const;

  // Opens a bidirectional stream (waits while the peer's stream limit is reached).
  Task<Result<BiStream>> open_bi();
  // Waits for the peer to open a bidirectional stream.
  Task<Result<BiStream>> accept_bi();

  // Closes at once with an application code and reason (at most 1 KiB is sent).
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended, once it has.
  std::optional<CloseReason> close_reason() const;
  // Completes when the connection has ended.
  Task<CloseReason> closed();

  PathKind path() const;
  PathWatch watch_path();
  // The real remote address in use for direct paths (diagnostics).
  std::optional<SocketAddr> remote_address() const;
  ConnectionStats stats() const;

  explicit operator bool() const { return hold_ != nullptr; }

 private:
  friend class detail::ConnectionImpl;
  std::shared_ptr<detail::ConnectionHold> hold_;
};

}  // namespace zof::net
