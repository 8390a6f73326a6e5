// Test hooks' settings from the environment: a time limit in milliseconds
// named by a ZOF_TEST_* variable. Only test builds read them (the programs a
// user runs contain no such name).
#pragma once

#ifdef ZOF_TEST_HOOKS
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zof {

// The variable's value as milliseconds; nothing when it is unset or not a
// plain decimal number.
inline std::optional<std::chrono::milliseconds> test_env_millis(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  unsigned long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0') return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace zof
#endif
