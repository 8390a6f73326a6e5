// The receive progress line: a bar, percentage, bytes, speed, time left and
// the connection path, from the download's Progress and Path events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zof::cli {

// Smooths the transfer rate over the last few seconds so the time left does
// not jump with every event.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void sample(std::uint64_t done, Clock::time_point now);
  // Bytes per second; none before two samples a useful interval apart.
  std::optional<double> rate() const { return rate_; }

 private:
  std::optional<std::pair<std::uint64_t, Clock::time_point>> last_;
  std::optional<double> rate_;
};

struct ProgressView {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<double> rate;  // bytes per second
  std::string path;            // "direct", "relayed" or empty while unknown
};

// "[############------------]  50%  1.0 MB / 2.0 MB  3.1 MB/s  0:01 left  direct"
// The parts that are not known yet are left out.
std::string format_progress(const ProgressView& v, int bar_width = 24);

// "0:07", "12:34", "1:02:03"; "--:--" above 99 hours.
std::string format_duration(std::uint64_t seconds);

}  // namespace zof::cli
