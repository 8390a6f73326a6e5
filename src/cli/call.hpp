// Command calls from the terminal, as coroutines on the context's runtime:
// the terminal's own steps (waiting for an answer, for the end of a share,
// for Ctrl-C) are awaited there, never polled.
#pragma once

#include <functional>
#include <string_view>

#include "app/lib/dispatch.hpp"
#include "base/async.hpp"

namespace zof::cli {

// Async threads of `zof send` and `zof receive`: one. A transfer's QUIC work
// is serial anyway, and a second thread only adds wake-ups between the two
// (measured: about 30 % less CPU on a lossy link at the same speed). Hashing
// and disk work run on the blocking pool.
inline constexpr unsigned kTransferThreads = 1;

// The real services of the application: sharing, previews and downloads.
app::AppServices terminal_services();

// A running command: its answer arrives once, whenever the command ends.
class PendingAnswer {
 public:
  explicit PendingAnswer(QueueReceiver<app::Answer> rx) : rx_(std::move(rx)) {}
  // Waits for the answer; cancellable without losing it.
  Task<void> ready();
  Task<app::Answer> get();

 private:
  QueueReceiver<app::Answer> rx_;
};

PendingAnswer start_call(app::AppContext& ctx, std::string_view command, const json::object& args,
                         app::EventChannelFactory channels = {});

// Runs `main` on the context's runtime and blocks this (non-runtime) thread
// until it ends; its exit code, or 1 when it threw (the reason on err).
int run_on_runtime(app::AppContext& ctx, std::ostream& err, std::function<Task<int>()> main);

}  // namespace zof::cli
