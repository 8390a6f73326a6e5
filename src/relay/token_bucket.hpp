// A byte-rate limiter: a bucket of `burst` tokens refilled at `rate` per
// second. Taking more than is there leaves a debt that the caller works off by
// waiting wait_time(); for a TCP reader that pushes back on the sender.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zof::relay {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate == 0 means unlimited.
  TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(rate), burst_(static_cast<double>(std::max<std::uint64_t>(burst, 1))),
        tokens_(burst_), last_(now) {}

  void take(std::uint64_t n, Clock::time_point now) {
    if (rate_ == 0) return;
    refill(now);
    tokens_ -= static_cast<double>(n);
  }

  // How long until the debt is paid; zero when there is none.
  Clock::duration wait_time(Clock::time_point now) {
    if (rate_ == 0) return Clock::duration::zero();
    refill(now);
    if (tokens_ >= 0) return Clock::duration::zero();
    auto secs = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
    return std::chrono::duration_cast<Clock::duration>(secs) + Clock::duration(1);
  }

  double tokens() const { return tokens_; }

 private:
  void refill(Clock::time_point now) {
    if (now <= last_) return;
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }

  std::uint64_t rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zof::relay
