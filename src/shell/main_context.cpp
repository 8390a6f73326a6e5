#include "shell/main_context.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace zof::shell {
namespace {

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

// Never destroyed: a runtime thread may still queue while the process ends.
MainQueue& queue() {
  static auto* q = new MainQueue;
  return *q;
}

gboolean drain(gpointer) {
  MainQueue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  MainQueue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    schedule = !std::exchange(q.scheduled, true);
  }
  if (schedule) {
    // An idle source, never a direct call: on the main thread itself
    // g_main_context_invoke would run at once, ahead of what is queued.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

}  // namespace zof::shell
