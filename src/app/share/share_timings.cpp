#include "app/share/share_timings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zof::share {

#ifdef ZOF_TEST_HOOKS
namespace {

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  unsigned long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0') return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace
#endif

ShareTimings share_timings() {
  ShareTimings t;
#ifdef ZOF_TEST_HOOKS
  if (auto ms = env_millis("ZOF_TEST_SHARE_ONLINE_WAIT_MS")) t.online_wait = *ms;
  if (auto ms = env_millis("ZOF_TEST_ROUTER_SHUTDOWN_MS")) t.router_shutdown = *ms;
#endif
  return t;
}

}  // namespace zof::share
