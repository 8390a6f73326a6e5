#include "relay/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zof::relay {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 12);
  line += "zof-relay: ";
  line += text;
  line += '\n';
  // One thread writes these; a single write keeps each line whole in a pipe.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zof::relay
