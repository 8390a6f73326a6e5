/*
 * Wraps a signal set for SIGINT and SIGTERM as an awaitable next().
 */
#include "cli/interrupt.hpp"

#include <csignal>

namespace zof::cli {

Interrupts::Interrupts(asio::any_io_executor ex) : signals_(ex, SIGINT, SIGTERM) {}

Task<void> Interrupts::next() { co_await signals_.async_wait(asio::use_awaitable); }

}  // namespace zof::cli
