/*
 * Turns download byte counts into the text of a progress line. RateMeter keeps the last accepted
 * sample and a smoothed rate, which the caller copies into a ProgressView; format_progress then
 * builds the line from that view alone. Nothing here locks, so a shared meter needs the caller's
 * lock.
 */
#include "cli/progress.hpp"

#include <cmath>
#include <cstdio>

#include "app/download/free_space.hpp"

namespace zof::cli {

void RateMeter::sample(std::uint64_t done, Clock::time_point now) {
  // The first sample, or a count that went backwards, only sets a new baseline; subtracting would
  // wrap around. A rate already known is kept.
  if (!last_ || done < last_->first) {
    last_ = {done, now};
    return;
  }
  const double seconds = std::chrono::duration<double>(now - last_->second).count();
  // Events arrive many times a second; measure over at least half a second.
  if (seconds < 0.5) return;
  const double instant = static_cast<double>(done - last_->first) / seconds;
  // An exponential average with a time constant of about three seconds.
  const double weight = 1.0 - std::exp(-seconds / 3.0);
  // The first measurement is taken as it is. After that, a 1 s interval weighs about 0.28, so a
  // rate of 1000 followed by 2000 gives about 1283.
  rate_ = rate_ ? *rate_ + weight * (instant - *rate_) : instant;
  last_ = {done, now};
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds >= 100ull * 3600) return "--:--";
  char buf[32];
  // For 3723 seconds: h = 1, m = 62 % 60 = 2, s = 3.
  const auto h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  }
  return buf;
}

std::string format_progress(const ProgressView& v, int bar_width) {
  // An empty share is complete from the start.
  const double fraction =
      v.total == 0 ? 1.0 : std::min(1.0, static_cast<double>(v.done) / static_cast<double>(v.total));
  // The fraction is capped at 1, so filled never exceeds bar_width and the '-' count below cannot
  // go negative. Truncation means a full bar appears only at completion.
  const int filled = static_cast<int>(fraction * bar_width);
  std::string out = "[";
  out.append(static_cast<std::size_t>(filled), '#');
  out.append(static_cast<std::size_t>(bar_width - filled), '-');
  char pct[16];
  std::snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(fraction * 100.0));
  out += pct;
  out += "  " + app::format_size(v.done) + " / " + app::format_size(v.total);
  if (v.rate && *v.rate >= 1.0) {
    out += "  " + app::format_size(static_cast<std::uint64_t>(*v.rate)) + "/s";
    // Guards the unsigned subtraction: done may exceed the announced total.
    if (v.total > v.done) {
      const double left = static_cast<double>(v.total - v.done) / *v.rate;
      out += "  " + format_duration(static_cast<std::uint64_t>(std::ceil(left))) + " left";
    }
  }
  if (!v.path.empty()) out += "  " + v.path;
  return out;
}

}  // namespace zof::cli
