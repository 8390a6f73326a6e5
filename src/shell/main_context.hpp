// Work handed to the main thread (the GTK loop) from any thread. The runtime's
// threads never touch GTK: they queue closures here. Closures run in the
// order they were queued, from one idle callback that drains the queue.
#pragma once

#include <functional>

namespace zof::shell {

void run_on_main(std::function<void()> fn);

}  // namespace zof::shell
