/*
 * Starts from the fixed limits and, with ZOF_TEST_HOOKS defined, replaces each one whose test
 * variable yields a value.
 */
#include "app/share/share_timings.hpp"

#include "base/test_env.hpp"

namespace zof::share {

ShareTimings share_timings() {
  ShareTimings t;
#ifdef ZOF_TEST_HOOKS
  if (auto ms = test_env_millis("ZOF_TEST_SHARE_ONLINE_WAIT_MS")) t.online_wait = *ms;
  if (auto ms = test_env_millis("ZOF_TEST_ROUTER_SHUTDOWN_MS")) t.router_shutdown = *ms;
#endif
  return t;
}

}  // namespace zof::share
