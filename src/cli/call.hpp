// A command call from the terminal that runs while the subcommand watches for
// Ctrl-C: the answer arrives on a runtime thread, the terminal polls for it.
#pragma once

#include <future>
#include <memory>
#include <string_view>

#include "app/lib/dispatch.hpp"

namespace zof::cli {

// Async threads of `zof send` and `zof receive`: one. A transfer's QUIC work
// is serial anyway, and a second thread only adds wake-ups between the two
// (measured: about 30 % less CPU on a lossy link at the same speed). Hashing
// and disk work run on the blocking pool.
inline constexpr unsigned kTransferThreads = 1;

// The real services of the application: sharing, previews and downloads.
app::AppServices terminal_services();

// Starts `command` and hands back the future of its answer.
std::future<app::Answer> start_call(app::AppContext& ctx, std::string_view command, const json::object& args,
                                    app::EventChannelFactory channels = {});

bool is_ready(const std::future<app::Answer>& f);

}  // namespace zof::cli
