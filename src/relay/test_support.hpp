// Test fixtures for the relay: a throwaway CA and server certificates made
// with the openssl command, a real zof-relay process on loopback, a raw
// protocol client for talking to it frame by frame, key pairs, and a tiny
// HTTP CONNECT proxy.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "testing/temp_dir.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_addr.hpp"
#include "relay/client.hpp"
#include "relay/protocol.hpp"
#include "relay/tls.hpp"

namespace zof::relay::test {

using namespace std::chrono_literals;

// A fresh directory removed at the end.
using testkit::TempDir;

// A CA and server certificates (EC P-256) signed by it.
class TestPki {
 public:
  explicit TestPki(const std::string& dir, const std::string& name = "ca");
  // A server certificate for the given subjectAltName ("IP:127.0.0.1,DNS:localhost").
  struct Leaf {
    std::string cert, key;
  };
  Leaf issue(const std::string& name, const std::string& san) const;
  const std::string& ca_file() const { return ca_cert_; }

 private:
  std::string dir_, ca_cert_, ca_key_;
};

// The process-wide certificates every relay test uses; SSL_CERT_FILE points
// at its CA so that relay clients trust it.
struct SharedPki {
  static SharedPki& get();
  TempDir dir;
  TestPki pki{dir.path()};
  TestPki::Leaf server = pki.issue("server", "IP:127.0.0.1,DNS:localhost");
};

// A running zof-relay. The constructor waits for its listening line.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extra_args = {}, std::uint16_t port = 0,
                        std::optional<TestPki::Leaf> leaf = std::nullopt);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The address-discovery UDP ports (empty when the relay runs without).
  const std::vector<std::uint16_t>& addr_ports() const { return addr_ports_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  // Waits until a stderr line after the first `skip` lines satisfies pred.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds limit = 10s, std::size_t skip = 0);
  std::vector<std::string> lines() const;
  // SIGUSR1, then the next status line.
  std::string status_now();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::uint16_t> addr_ports_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> exit_status_;
};

// Numbers from a "status ..." line, e.g. field(line, "drops").
std::uint64_t status_field(const std::string& line, const std::string& name);

struct KeyPair {
  EndpointId id{};
  std::array<std::uint8_t, 64> secret{};
  static KeyPair generate();
  Signature sign(ByteSpan message) const;
  Signer signer() const;
};

// A blocking TLS connection speaking frames by hand (reads time out).
class RawConn {
 public:
  explicit RawConn(std::uint16_t port, std::chrono::milliseconds read_timeout = 5s);
  ~RawConn();
  // Sends an HTTP request and returns the whole response head and body
  // (Connection: close is sent).
  std::string http(const std::string& request_head);
  // The upgrade; true on 101.
  bool upgrade(const std::string& request =
                   "GET /zof-relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: zof-relay/1\r\nConnection: Upgrade\r\n\r\n");
  // Reads the challenge and logs in as kp; true on AuthOk.
  bool login(const KeyPair& kp);
  Challenge read_challenge();
  Bytes exporter();
  Bytes exporter(std::string_view label);
  // The ports of the AddrInfo frame once read (read_frame keeps that frame
  // aside).
  const std::vector<std::uint16_t>& addr_ports() const { return addr_ports_; }
  void write(ByteSpan bytes);
  // The next frame, or nullopt on end of stream or time-out.
  std::optional<std::pair<FrameType, Bytes>> read_frame();
  // Reads frames until one of type t arrives (answering pings); nullopt on end.
  std::optional<Bytes> read_until(FrameType t);
  bool at_eof();  // true when the server has closed (after draining frames)

 private:
  std::size_t read_some(void* data, std::size_t size, boost::system::error_code& ec);

  boost::asio::io_context io_;
  std::chrono::milliseconds read_timeout_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<TlsStream> stream_;
  FrameReader reader_;
  bool eof_ = false;
  std::vector<std::uint16_t> addr_ports_;
};

// A minimal HTTP CONNECT proxy on loopback (its own thread). With
// credentials set, requests without the matching Basic header get 407.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<std::string> credentials = std::nullopt);
  ~ConnectProxy();
  std::uint16_t port() const { return port_; }
  int connects() const { return connects_; }
  int refused() const { return refused_; }
  std::string last_target() const;

 private:
  void serve(boost::asio::ip::tcp::socket s);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<std::string> credentials_;
  std::uint16_t port_ = 0;
  std::atomic<int> connects_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::string last_target_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
  std::atomic<bool> stop_{false};
};

// A plain UDP socket on loopback for hand-made datagrams, with bounded reads.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  SocketAddr local() const;
  void send(ByteSpan datagram, std::uint16_t port);
  // The next datagram, or nullopt when limit passes first.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 5s);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::udp::socket> socket_;
};

// Polls pred every 10 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s);

}  // namespace zof::relay::test
