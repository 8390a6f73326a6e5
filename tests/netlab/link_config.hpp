// Command-line configuration of the link emulator: which TUN devices to join
// and how each direction of the link is impaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof::netlab {

struct DirectionConfig {
  std::uint64_t rate_bps = 0;  // 0: no rate limit
  std::int64_t delay_ns = 0;   // one-way
  double loss = 0.0;           // probability that a packet is dropped on arrival
  std::optional<std::uint64_t> buffer_bytes;  // unset: rate × round-trip time
  std::uint32_t overhead_bytes = 38;          // per packet on the wire (Ethernet framing)
};

enum class Offload { kAuto, kOn, kOff };

struct EmulatorConfig {
  std::string netns_a, netns_b;  // names under /run/netns, or paths
  std::string dev_a = "lab0", dev_b = "lab0";
  DirectionConfig a_to_b, b_to_a;
  std::uint64_t seed = 1;
  Offload offload = Offload::kAuto;
  // Releases due within this window of each other go out on one wake-up;
  // waking for every packet at gigabit rates would cost more than it buys.
  std::int64_t quantum_ns = 20'000;
};

// "1g", "100m", "2.5k", "800000" (bits per second; decimal prefixes).
Result<std::uint64_t> parse_rate(std::string_view text);
// "10ms", "250us", "1.5s", "400ns"; a unit is required.
Result<std::int64_t> parse_duration(std::string_view text);
// "0.5%" or "0.005".
Result<double> parse_probability(std::string_view text);
// "2500000", "64k", "2.5m" (decimal prefixes).
Result<std::uint64_t> parse_bytes(std::string_view text);

Result<EmulatorConfig> parse_args(std::span<const std::string_view> args);
std::string usage();

// The tail-drop buffer: the configured size, or one rate × round-trip time
// (the delays of both directions), never less than one 64 KiB offload frame.
std::uint64_t resolved_buffer_bytes(const DirectionConfig& self, const DirectionConfig& other);

// Offloads hand the emulator 64 KiB bursts; with loss one drop would take
// the whole burst, so they are only on by default for loss-free links.
bool offload_enabled(const EmulatorConfig& config);

}  // namespace zof::netlab
