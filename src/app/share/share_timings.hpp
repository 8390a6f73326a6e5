// The time limits of a share's start and end.
#pragma once

#include <chrono>

#include "net/types.hpp"

namespace zof::share {

inline constexpr std::chrono::seconds kShareOnlineWait{10};
inline constexpr std::chrono::seconds kRouterShutdownLimit{10};

struct ShareTimings {
  // How long a new share waits for its endpoint to come online.
  net::Duration online_wait = kShareOnlineWait;
  // How long the teardown waits for the router to stop.
  net::Duration router_shutdown = kRouterShutdownLimit;
};

// The fixed limits above. Builds with test hooks let the environment shorten
// them (ZOF_TEST_SHARE_ONLINE_WAIT_MS, ZOF_TEST_ROUTER_SHUTDOWN_MS), so that
// tests with real processes need not wait ten seconds.
ShareTimings share_timings();

}  // namespace zof::share
