// The share watchdog's lifetime wait, behind an interface so that tests can
// expire lifetimes at chosen moments.
#pragma once

#include <chrono>

#include "base/async.hpp"

namespace zof::app {

// The watchdog's lifetime wait. Real shares use the steady clock; tests use a
// manual clock to expire lifetimes at chosen moments. Implementations must
// honour per-operation cancellation (the watchdog races it with its queue).
class LifetimeTimer {
 public:
  virtual ~LifetimeTimer() = default;
  virtual Task<void> wait(std::chrono::steady_clock::duration lifetime) = 0;
};

class SteadyLifetimeTimer final : public LifetimeTimer {
 public:
  Task<void> wait(std::chrono::steady_clock::duration lifetime) override;
};

}  // namespace zof::app
