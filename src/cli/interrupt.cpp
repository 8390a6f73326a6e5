#include "cli/interrupt.hpp"

#include <csignal>
#include <atomic>
#include <thread>

namespace zof::cli {
namespace {

std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

struct sigaction g_old_int, g_old_term;

extern "C" void count_interrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

InterruptWatch::InterruptWatch() {
  g_interrupts.store(0);
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptWatch::~InterruptWatch() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

int InterruptWatch::count() const { return g_interrupts.load(std::memory_order_relaxed); }

bool wait_until(const std::function<bool()>& done, const InterruptWatch& interrupts, int seen,
                std::chrono::milliseconds interval) {
  for (;;) {
    if (done()) return true;
    if (interrupts.count() > seen) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace zof::cli
