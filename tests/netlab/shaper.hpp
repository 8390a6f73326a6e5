// The impairment of one direction of the emulated link, as pure arithmetic on
// arrival times: random loss, then a serializing bottleneck of fixed bit rate
// with a tail-drop buffer, then a fixed propagation delay. Packets never wait
// in a separate queue: each one's release time is known on arrival, and
// release times never decrease, so a single FIFO carries the whole direction.
#pragma once

#include <cstdint>

namespace zof::netlab {

class Shaper {
 public:
  struct Params {
    std::uint64_t rate_bps = 0;  // 0: no rate limit (and no buffer)
    std::int64_t delay_ns = 0;
    double loss = 0.0;
    std::uint64_t buffer_bytes = 0;
    std::uint64_t seed = 1;
  };
  enum class Verdict { kForward, kLost, kQueueFull };
  struct Decision {
    Verdict verdict;
    std::int64_t release_ns;  // meaningful for kForward only
  };

  explicit Shaper(const Params& params);

  // A packet of `wire_bytes` (as counted on the bottleneck) arrives at `now_ns`;
  // arrivals must come in non-decreasing time order.
  Decision admit(std::int64_t now_ns, std::uint64_t wire_bytes);

  // Bytes waiting for, or in, serialization at `now_ns`.
  std::uint64_t backlog_bytes(std::int64_t now_ns) const;

 private:
  double next_uniform();

  Params params_;
  std::uint64_t rng_state_;
  std::int64_t link_free_ns_ = 0;  // when the bottleneck finishes its last packet
  std::uint64_t carry_ = 0;        // sub-nanosecond remainder of serialization times
  std::int64_t last_release_ns_ = 0;
  bool started_ = false;
};

}  // namespace zof::netlab
