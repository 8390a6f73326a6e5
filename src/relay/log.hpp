// The relay server's own diagnostic lines: "zof-relay: <text>" on stderr, one
// write each (the server is its own program, so it names itself).
#pragma once

#include <string_view>

#include "base/diag.hpp"

namespace zof::relay {

void log_line(std::string_view text);

template <class... Args>
void logf(const Args&... args) {
  log_line(str_cat(args...));
}

}  // namespace zof::relay
