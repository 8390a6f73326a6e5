// A non-blocking UDP socket with batched I/O: UDP GSO for sends and GRO for
// receives (Linux UDP_SEGMENT / UDP_GRO), falling back to sendmmsg/recvmmsg
// when the kernel refuses them. Readiness waits go through Asio.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace zof::net {

class UdpBatchSocket {
 public:
  struct Options {
    bool gso = true;
    bool gro = true;
    std::size_t buffer_size = 8u << 20;
  };

  // Binds to addr (port 0: a random port). IPv6 sockets are IPv6-only so
  // that both families can share one port number.
  static Result<std::unique_ptr<UdpBatchSocket>> open(const asio::any_io_executor& ex, const SocketAddr& addr,
                                                      Options options);
  ~UdpBatchSocket();
  UdpBatchSocket(const UdpBatchSocket&) = delete;
  UdpBatchSocket& operator=(const UdpBatchSocket&) = delete;

  const SocketAddr& local() const { return local_; }
  bool is_v4() const { return local_.is_v4(); }
  bool gso_enabled() const { return gso_; }
  bool gro_enabled() const { return gro_; }

  // Sends batch to dest as datagrams of `segment` bytes (the last may be
  // shorter). Returns how many bytes went out (a multiple of segment, or
  // all); fewer than all means the kernel buffer is full (wait_writable).
  // Hard errors (e.g. unreachable) drop the batch and count as sent.
  std::size_t send(const SocketAddr& dest, ByteSpan batch, std::size_t segment);

  // Receives what is waiting, at most max_calls system calls; calls fn(source,
  // datagram) for each datagram. Returns false when the socket had nothing more.
  using DatagramFn = std::function<void(const SocketAddr&, std::span<std::uint8_t>)>;
  bool receive(const DatagramFn& fn, int max_calls);

  // Readiness waits; the handler runs on the executor given to open().
  void wait_readable(std::function<void(bool ok)> handler);
  void wait_writable(std::function<void(bool ok)> handler);
  void close();

 private:
  UdpBatchSocket(const asio::any_io_executor& ex, Options options);
  std::size_t send_gso(const SocketAddr& dest, ByteSpan batch, std::size_t segment);
  std::size_t send_mmsg(const SocketAddr& dest, ByteSpan batch, std::size_t segment);

  asio::ip::udp::socket socket_;
  Options options_;
  SocketAddr local_;
  bool gso_ = false;
  bool gro_ = false;
  int fd_ = -1;
  // Receive buffers for recvmmsg.
  std::size_t slot_size_ = 0;
  std::vector<std::uint8_t> rx_buffers_;
};

// sockaddr conversion helpers shared by the net layer.
struct RawSockaddr {
  alignas(8) std::uint8_t storage[128];
  unsigned len = 0;
};
RawSockaddr to_sockaddr(const SocketAddr& a);
SocketAddr from_sockaddr(const void* sa);

// One address of a network interface that is up (getifaddrs), IPv4 or IPv6.
struct InterfaceAddress {
  SocketAddr addr;  // port 0
  bool loopback = false;
  bool multicast = false;
};
std::vector<InterfaceAddress> interface_addresses();

}  // namespace zof::net
