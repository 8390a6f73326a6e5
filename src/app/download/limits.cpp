/*
 * Builds the set of time limits, starting from the defaults in TransferLimits and, in builds with
 * ZOF_TEST_HOOKS, replacing each one for which the environment gives a value in milliseconds.
 */
#include "app/download/limits.hpp"

#include "base/test_env.hpp"

namespace zof::app {

#ifdef ZOF_TEST_HOOKS
namespace {

void override_from_env(const char* name, TransferLimits::Duration& limit) {
  // No value leaves the default as it is.
  if (auto ms = test_env_millis(name)) limit = *ms;
}

}  // namespace
#endif

TransferLimits transfer_limits() {
  TransferLimits l;
#ifdef ZOF_TEST_HOOKS
  override_from_env("ZOF_TEST_CONNECT_LIMIT_MS", l.connect);
  override_from_env("ZOF_TEST_DETAILS_LIMIT_MS", l.details);
  override_from_env("ZOF_TEST_RECONNECT_LIMIT_MS", l.reconnect);
  override_from_env("ZOF_TEST_STALL_LIMIT_MS", l.stall);
  override_from_env("ZOF_TEST_PROBE_LIMIT_MS", l.probe);
  override_from_env("ZOF_TEST_PING_LIMIT_MS", l.ping);
  override_from_env("ZOF_TEST_ENDPOINT_CLOSE_LIMIT_MS", l.endpoint_close);
  override_from_env("ZOF_TEST_RETRY_PAUSE_MS", l.retry_pause);
#endif
  return l;
}

}  // namespace zof::app
