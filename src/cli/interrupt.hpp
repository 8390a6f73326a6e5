// Ctrl-C (SIGINT) and SIGTERM for the long-running subcommands: while an
// InterruptWatch lives, the signals only count, and the command's wait loop
// decides what a press means (stop the share, pause the download).
#pragma once

#include <chrono>
#include <functional>

namespace zof::cli {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // How many times SIGINT or SIGTERM arrived since construction.
  int count() const;
};

// Calls `done` every `interval` until it answers true; returns early (false)
// when `interrupts` has counted more than `seen` signals.
bool wait_until(const std::function<bool()>& done, const InterruptWatch& interrupts, int seen,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace zof::cli
