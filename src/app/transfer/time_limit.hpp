// Waiting with a limit for work that may not honour cancellation: the work runs
// as a task of its own, and the waiter stops waiting when the limit passes.
#pragma once

#include <chrono>

#include "base/async.hpp"

namespace zof::app {

// True when task finished within limit. Past the limit the task is abandoned:
// it runs on to its end, unobserved. Exceptions of the task are swallowed.
Task<bool> finish_within(Task<void> task, std::chrono::steady_clock::duration limit);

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
