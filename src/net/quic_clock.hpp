// Internal: converting between our clock and ngtcp2's nanosecond timestamps.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>

#include "net/types.hpp"

namespace zof::net::detail {

// Converts steady-clock times and durations to ngtcp2's unsigned nanosecond counts and back; both
// directions count from that clock's epoch.
inline ngtcp2_tstamp to_ts(TimePoint t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline TimePoint from_ts(ngtcp2_tstamp ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ts)));
}
// The result is unsigned, so d must not be negative: -1 ns would become an enormous duration.
inline ngtcp2_duration to_ngtcp2(Duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
inline TimePoint now() { return std::chrono::steady_clock::now(); }

}  // namespace zof::net::detail
