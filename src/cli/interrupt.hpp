// Ctrl-C (SIGINT) and SIGTERM for the long-running subcommands: while an
// Interrupts lives, the signals do not end the process; each one completes a
// waiting next(), and the command decides what it means (stop the share,
// pause the download).
#pragma once

#include <boost/asio/signal_set.hpp>

#include "base/async.hpp"

namespace zof::cli {

class Interrupts {
 public:
  explicit Interrupts(asio::any_io_executor ex);
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Completes at the next signal (one that came while nobody waited is not
  // lost). Cancellable.
  Task<void> next();

 private:
  asio::signal_set signals_;
};

}  // namespace zof::cli
