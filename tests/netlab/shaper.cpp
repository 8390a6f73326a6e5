/*
 * Computes a packet's fate and release time in one step when it arrives, from a few running values
 * instead of stored packets. admit() draws for loss first, then checks the backlog against the
 * buffer, then books time on the link and adds the delay. A dropped packet leaves the link state
 * untouched, while an accepted one moves link_free_ns_, on which the next backlog and start time
 * depend.
 */
#include "shaper.hpp"

#include <algorithm>

namespace zof::netlab {

Shaper::Shaper(const Params& params) : params_(params), rng_state_(params.seed) {}

// splitmix64: small, fast and good enough to decide losses reproducibly.
double Shaper::next_uniform() {
  std::uint64_t z = (rng_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but excluding 1, so a loss of 1.0
  // drops every packet.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::uint64_t Shaper::backlog_bytes(std::int64_t now_ns) const {
  if (params_.rate_bps == 0 || !started_ || link_free_ns_ <= now_ns) return 0;
  auto pending_ns = static_cast<unsigned __int128>(link_free_ns_ - now_ns);
  // One millisecond pending at 8,000,000 bit/s is 1,000 bytes; the 128-bit product keeps long
  // backlogs at high rates from overflowing.
  return static_cast<std::uint64_t>(pending_ns * params_.rate_bps / 8'000'000'000ULL);
}

Shaper::Decision Shaper::admit(std::int64_t now_ns, std::uint64_t wire_bytes) {
  if (params_.loss > 0 && next_uniform() < params_.loss) return {Verdict::kLost, 0};
  std::int64_t sent_ns = now_ns;
  if (params_.rate_bps > 0) {
    // An idle link takes any packet; a busy one queues up to the buffer size.
    std::uint64_t backlog = backlog_bytes(now_ns);
    if (backlog > 0 && backlog + wire_bytes > params_.buffer_bytes) {
      return {Verdict::kQueueFull, 0};
    }
    std::int64_t start = started_ ? std::max(now_ns, link_free_ns_) : now_ns;
    if (start == now_ns) carry_ = 0;  // an idle link starts afresh
    // The remainder of each division goes into the next packet, so rounding does not add up: at 3
    // bit/s, two one-byte packets back to back take 2666666666 and then 2666666667 ns.
    unsigned __int128 bit_ns = static_cast<unsigned __int128>(wire_bytes) * 8 * 1'000'000'000ULL + carry_;
    auto tx_ns = static_cast<std::int64_t>(bit_ns / params_.rate_bps);
    carry_ = static_cast<std::uint64_t>(bit_ns % params_.rate_bps);
    link_free_ns_ = start + tx_ns;
    sent_ns = link_free_ns_;
  }
  started_ = true;
  std::int64_t release = std::max(sent_ns + params_.delay_ns, last_release_ns_);
  last_release_ns_ = release;
  return {Verdict::kForward, release};
}

}  // namespace zof::netlab
