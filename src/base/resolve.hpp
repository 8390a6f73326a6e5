// Name resolution that never holds anything up. getaddrinfo blocks for as long
// as a dead DNS server makes it, and cannot be cancelled; so it runs on a
// thread of its own that nobody joins or waits for, and hands its answer over
// through a small shared box that the waiting coroutine looks into every few
// milliseconds. A waiter that is cancelled or times out simply stops looking
// (Ctrl-C is not held up), and process exit never waits for the thread. No
// wake-up crosses from that thread into the runtime, so a thread finishing
// after its runtime has gone touches nothing but the box.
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
