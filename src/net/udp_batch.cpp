/*
 * Moves UDP datagrams in batches through one non-blocking Linux socket. An outgoing batch is a
 * single buffer cut into equal segments, the last possibly shorter; send hands it to the kernel
 * with segmentation offload or, failing that, with sendmmsg. Its result counts the bytes dealt
 * with, sent or dropped, so a caller can wait for writability and resume at that offset. On the
 * way in, receive fills buffers owned by the socket, splits what the kernel merged and passes
 * single datagrams to the callback. Asio owns the descriptor and does the waiting, while the
 * transfers use fd_ directly.
 */
#include "net/udp_batch.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Older system headers lack these two names; the fallbacks are the kernel's option numbers.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zof::net {
namespace {

constexpr int kMaxSegments = 64;          // the kernel's UDP_MAX_SEGMENTS
constexpr std::size_t kMaxGsoBytes = 65000;  // below the 64 KiB UDP limit, headers included
// With GRO one slot may receive many merged datagrams, so it has room for the largest UDP payload.
// Eight slots take 8 * 65536 = 524288 bytes.
constexpr std::size_t kGroSlot = 65536;
constexpr int kGroSlots = 8;
// Without GRO a slot holds one datagram, and receive skips those longer than this.
constexpr std::size_t kPlainSlot = 2048;
// Also sizes the arrays in receive, so it must not be smaller than kGroSlots.
constexpr int kPlainSlots = 32;

std::string os_error(int err) { return std::strerror(err); }

// Errors after which the datagram is simply lost, as on the wire.
bool is_drop_error(int err) {
  switch (err) {
    case ECONNREFUSED: case ENETUNREACH: case EHOSTUNREACH: case EPERM: case EACCES:
    case EMSGSIZE: case ENETDOWN: case EADDRNOTAVAIL: case EAFNOSUPPORT: case EINVAL:
      return true;
    default:
      return false;
  }
}

void set_buffer(int fd, int force_opt, int opt, std::size_t size) {
  int v = static_cast<int>(size);
  // The FORCE option may exceed the system-wide limit but needs privileges. When it is refused,
  // the ordinary option is tried, which the kernel caps, so the buffer can end up smaller than
  // asked.
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &v, sizeof v) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
}

}  // namespace

RawSockaddr to_sockaddr(const SocketAddr& a) {
  RawSockaddr out{};
  if (a.is_v4()) {
    // Filled as a typed local and then copied, so the raw storage is never accessed through a
    // sockaddr pointer here. Port and address are in network byte order.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    std::memcpy(&sin.sin_addr, a.ip.data(), 4);
    std::memcpy(out.storage, &sin, sizeof sin);
    out.len = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(a.port);
    std::memcpy(&sin6.sin6_addr, a.ip.data(), 16);
    std::memcpy(out.storage, &sin6, sizeof sin6);
    out.len = sizeof sin6;
  }
  return out;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failure looks the same as having no interfaces: the list is empty.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Some interfaces are listed without an address. One with several addresses gives an entry for
    // each.
    if (ifa->ifa_addr == nullptr || !(ifa->ifa_flags & IFF_UP)) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    out.push_back(InterfaceAddress{from_sockaddr(ifa->ifa_addr), (ifa->ifa_flags & IFF_LOOPBACK) != 0,
                                   (ifa->ifa_flags & IFF_MULTICAST) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

SocketAddr from_sockaddr(const void* sa) {
  sa_family_t family;
  // Copied rather than cast, so sa needs no particular alignment. Any family other than AF_INET is
  // read as IPv6, which is why interface_addresses filters before calling this.
  std::memcpy(&family, sa, sizeof family);
  if (family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(sin.sin_port));
  }
  sockaddr_in6 sin6;
  std::memcpy(&sin6, sa, sizeof sin6);
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), &sin6.sin6_addr, 16);
  return SocketAddr::v6(ip, ntohs(sin6.sin6_port));
}

UdpBatchSocket::UdpBatchSocket(const asio::any_io_executor& ex, Options options)
    : socket_(ex), options_(options) {}

UdpBatchSocket::~UdpBatchSocket() { close(); }

Result<std::unique_ptr<UdpBatchSocket>> UdpBatchSocket::open(const asio::any_io_executor& ex, const SocketAddr& addr,
                                                             Options options) {
  std::unique_ptr<UdpBatchSocket> s(new UdpBatchSocket(ex, options));
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("open UDP socket for " + addr.to_string() + ": " + os_error(errno));
  // Until Asio adopts it, fd is a plain integer that each error path must close. errno is saved
  // first because close may overwrite it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    return Error(what + ": " + os_error(err));
  };
  int one = 1;
  // Keeps IPv4 traffic off this socket, so a separate IPv4 socket can bind the same port.
  if (!addr.is_v4() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("set IPV6_V6ONLY");
  }
  // QUIC wants unfragmented datagrams (RFC 9000 section 14).
  if (addr.is_v4()) {
    // DO forbids fragmentation: a datagram above the path MTU fails with EMSGSIZE, and the send
    // functions count it as lost.
    int v = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, options.buffer_size);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, options.buffer_size);

  RawSockaddr sa = to_sockaddr(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(sa.storage), sa.len) != 0) {
    return fail("bind UDP " + addr.to_string());
  }
  // Port 0 lets the kernel choose, so the real address is read back after the bind.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail("getsockname");
  s->local_ = from_sockaddr(&bound);

  // Reading the option only tests whether the kernel knows it. The segment size itself goes with
  // each send as a control message.
  if (options.gso) {
    int seg = 0;
    socklen_t len = sizeof seg;
    s->gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  if (options.gro) {
    s->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  // Depends on whether GRO was really turned on, not on whether it was requested.
  s->slot_size_ = s->gro_ ? kGroSlot : kPlainSlot;
  s->rx_buffers_.resize(s->slot_size_ * (s->gro_ ? kGroSlots : kPlainSlots));

  boost::system::error_code ec;
  s->socket_.assign(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error("adopt UDP socket: " + ec.message());
  }
  // A second copy for the direct system calls; socket_ is what closes it.
  s->fd_ = fd;
  return s;
}

void UdpBatchSocket::close() {
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  // Makes later send and receive calls return at once and lets close run twice. Closing the Asio
  // socket cancels pending waits, whose handlers then get false.
  fd_ = -1;
}

std::size_t UdpBatchSocket::send(const SocketAddr& dest, ByteSpan batch, std::size_t segment) {
  // A closed socket reports the whole batch as handled, so the caller does not wait to retry it.
  if (fd_ < 0 || batch.empty()) return batch.size();
  // Zero or an oversized segment means one datagram. Otherwise 3000 bytes with segment 1200 go out
  // as 1200, 1200 and 600.
  if (segment == 0 || segment > batch.size()) segment = batch.size();
  if (gso_ && batch.size() > segment) return send_gso(dest, batch, segment);
  return send_mmsg(dest, batch, segment);
}

std::size_t UdpBatchSocket::send_gso(const SocketAddr& dest, ByteSpan batch, std::size_t segment) {
  RawSockaddr sa = to_sockaddr(dest);
  // A whole number of segments, so only the end of the batch can be short. For segment 1200, 65000
  // / 1200 gives 54, hence 64800 bytes per call; for 1000 the quotient 65 is cut to 64.
  const std::size_t per_call =
      std::min<std::size_t>(kMaxSegments, std::max<std::size_t>(1, kMaxGsoBytes / segment)) * segment;
  std::size_t done = 0;
  while (done < batch.size()) {
    const std::size_t n = std::min(per_call, batch.size() - done);
    iovec iov{const_cast<std::uint8_t*>(batch.data() + done), n};
    msghdr msg{};
    msg.msg_name = sa.storage;
    msg.msg_namelen = sa.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    // A remainder of one segment or less goes out as an ordinary datagram.
    if (n > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg16 = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    }
    ssize_t r = ::sendmsg(fd_, &msg, 0);
    if (r >= 0) {
      done += n;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The kernel has no room now. The bytes from done onwards stay with the caller.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return done;
    if (err == EIO) {
      // The route's device cannot segment: fall back for good.
      gso_ = false;
      // Nothing of this chunk was sent, so it is repeated. send_mmsg counts from the start of the
      // subspan, hence the addition.
      return done + send_mmsg(dest, batch.subspan(done), segment);
    }
    done += n;  // lost, as on the wire
  }
  return done;
}

std::size_t UdpBatchSocket::send_mmsg(const SocketAddr& dest, ByteSpan batch, std::size_t segment) {
  RawSockaddr sa = to_sockaddr(dest);
  std::size_t done = 0;
  while (done < batch.size()) {
    mmsghdr msgs[kMaxSegments];
    iovec iovs[kMaxSegments];
    int count = 0;
    std::size_t off = done;
    while (count < kMaxSegments && off < batch.size()) {
      const std::size_t n = std::min(segment, batch.size() - off);
      iovs[count] = iovec{const_cast<std::uint8_t*>(batch.data() + off), n};
      msgs[count] = mmsghdr{};
      msgs[count].msg_hdr.msg_name = sa.storage;
      msgs[count].msg_hdr.msg_namelen = sa.len;
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      off += n;
      ++count;
    }
    int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
    if (r > 0) {
      // The kernel may take fewer messages than offered. Real lengths are summed because the last
      // may be short, and the next round starts after them.
      for (int i = 0; i < r; ++i) done += iovs[i].iov_len;
      continue;
    }
    // sendmmsg reports an error only if the first message failed. A later failure just shortens r,
    // and that datagram comes first in the next round.
    const int err = errno;
    if (r < 0 && err == EINTR) continue;
    if (r == 0 || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return done;
    if (!is_drop_error(err)) return done;
    done += iovs[0].iov_len;  // the first datagram failed: drop it and go on
  }
  return done;
}

// Returns false when the socket is drained or closed, and true when max_calls ran out, so more may
// be waiting. The span given to fn points into rx_buffers_ and is overwritten by later reads; fn
// must copy what it keeps.
bool UdpBatchSocket::receive(const DatagramFn& fn, int max_calls) {
  if (fd_ < 0) return false;
  const int slots = static_cast<int>(rx_buffers_.size() / slot_size_);
  for (int call = 0; call < max_calls; ++call) {
    mmsghdr msgs[kPlainSlots];
    iovec iovs[kPlainSlots];
    sockaddr_storage names[kPlainSlots];
    alignas(cmsghdr) std::uint8_t controls[kPlainSlots][CMSG_SPACE(sizeof(int))];
    for (int i = 0; i < slots; ++i) {
      iovs[i] = iovec{rx_buffers_.data() + static_cast<std::size_t>(i) * slot_size_, slot_size_};
      // Set up afresh for each call because the kernel overwrites the name and control lengths and
      // the flags.
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // EINTR, or an error an ICMP message left on the socket (the call
      // consumed it): try again.
      continue;
    }
    for (int i = 0; i < r; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      // The rest of a truncated datagram is gone, so the part that fitted is not delivered.
      if (h.msg_flags & MSG_TRUNC) continue;
      std::size_t len = msgs[i].msg_len;
      // Without a GRO message the slot holds one datagram. With a size of 1200, 3000 bytes become
      // 1200, 1200 and 600. An empty datagram never reaches fn.
      std::size_t seg = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm != nullptr;
           cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int gso_size = 0;
          std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
          if (gso_size > 0) seg = static_cast<std::size_t>(gso_size);
        }
      }
      const SocketAddr from = from_sockaddr(&names[i]);
      std::uint8_t* base = static_cast<std::uint8_t*>(iovs[i].iov_base);
      for (std::size_t off = 0; off < len; off += seg) {
        fn(from, std::span<std::uint8_t>(base + off, std::min(seg, len - off)));
      }
    }
    // The queue ran dry. (Waiting again is safe even if a datagram arrives
    // right now: Asio re-registers the socket with epoll for each wait,
    // which reports a socket that is already readable.)
    if (r < slots) return false;
  }
  return true;
}

// Waits once, so it must be called again after each handler run. The handler gets true when the
// socket is ready and false on an error or cancellation.
void UdpBatchSocket::wait_readable(std::function<void(bool)> handler) {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [h = std::move(handler)](boost::system::error_code ec) { h(!ec); });
}

// The counterpart for a send that returned less than the batch size.
void UdpBatchSocket::wait_writable(std::function<void(bool)> handler) {
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     [h = std::move(handler)](boost::system::error_code ec) { h(!ec); });
}

}  // namespace zof::net
