/*
 * Turns a host name and port into socket addresses. resolve_host first tries the text as an IP
 * literal and answers without waiting; otherwise it runs lookup, which blocks in getaddrinfo,
 * through run_abandonable and awaits the answer up to the limit. A failed lookup or a timeout
 * names the host in the outer message and the reason in its cause.
 */
#include "base/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/abandonable.hpp"
#include "base/diag.hpp"

namespace zof {
namespace {

std::optional<SocketAddr> literal(std::string host, std::uint16_t port) {
  // Strips URL-style brackets, which make_address does not accept: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), port);
  return SocketAddr::v6(a.to_v6().to_bytes(), port);
}

Result<std::vector<SocketAddr>> lookup(const std::string& host, std::uint16_t port, AddressFamilies families) {
  addrinfo hints{};
  hints.ai_family = families == AddressFamilies::V4 ? AF_INET : families == AddressFamilies::V6 ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error(str_cat("cannot resolve ", host), Error(::gai_strerror(rc)));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddr a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &sin->sin_addr, 4);
      a = SocketAddr::v4(ip, port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> ip;
      std::memcpy(ip.data(), &sin6->sin6_addr, 16);
      a = SocketAddr::v6(ip, port);
    } else {
      continue;
    }
    // Drops duplicates but keeps the resolver's order, where the first occurrence counts.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error(str_cat("cannot resolve ", host), Error("no addresses"));
  return out;
}

}  // namespace

Task<Result<std::vector<SocketAddr>>> resolve_host(std::string host, std::uint16_t port,
                                                   std::chrono::steady_clock::duration limit,
                                                   AddressFamilies families) {
  if (auto a = literal(host, port)) {
    // A literal of the wrong family fails here instead of going on to a lookup.
    if ((families == AddressFamilies::V4 && !a->is_v4()) || (families == AddressFamilies::V6 && a->is_v4())) {
      co_return Error(str_cat("cannot resolve ", host), Error("no address of that family"));
    }
    co_return std::vector<SocketAddr>{*a};
  }
  if (host.empty()) co_return Error("cannot resolve an empty host name");
  // The lambda captures copies because the call may go on after this coroutine has stopped waiting
  // and its parameters are gone.
  auto resolving = run_abandonable([host, port, families] { return lookup(host, port, families); }, limit);
  std::optional<Result<std::vector<SocketAddr>>> answer = co_await std::move(resolving);
  // An empty optional means no answer came within the limit; a lookup that failed in time arrives
  // as a Result holding its error.
  if (!answer) co_return Error(str_cat("cannot resolve ", host), Error("no answer in time"));
  co_return std::move(*answer);
}

}  // namespace zof
