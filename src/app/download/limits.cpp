#include "app/download/limits.hpp"

#ifdef ZOF_TEST_HOOKS
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#endif

namespace zof::app {

#ifdef ZOF_TEST_HOOKS
namespace {

void override_from_env(const char* name, TransferLimits::Duration& limit) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  unsigned long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec == std::errc() && *end == '\0') limit = std::chrono::milliseconds(ms);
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
