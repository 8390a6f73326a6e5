// Name resolution that never holds anything up. getaddrinfo blocks for as long
// as a dead DNS server makes it, and cannot be cancelled; so it runs as an
// abandonable call (base/abandonable.hpp): a caller that is cancelled or whose
// limit passes stops waiting (Ctrl-C is not held up), and neither a runtime's
// end nor process exit waits for the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace zof {

enum class AddressFamilies : std::uint8_t { Any, V4, V6 };

// The addresses of host with port, in the resolver's order. An IP literal
// (IPv6 with or without brackets) is answered at once without a thread.
// Fails on resolution errors, an empty answer, or when `limit` passes.
Task<Result<std::vector<SocketAddr>>> resolve_host(std::string host, std::uint16_t port,
                                                   std::chrono::steady_clock::duration limit,
                                                   AddressFamilies families = AddressFamilies::Any);

}  // namespace zof
