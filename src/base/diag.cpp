#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zof {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void set_diag_sink(std::function<void(std::string_view text)> s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void diag(std::string_view text) {
  {
    std::lock_guard lock(sink_mutex());
    if (sink()) {
      sink()(text);
      return;
    }
  }
  std::string line;
  line.reserve(text.size() + 6);
  line += "zof: ";
  line += text;
  line += '\n';
  // A pipe write of at most PIPE_BUF bytes is atomic; the mutex keeps longer
  // lines whole among our own threads as well.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zof
