// The terminal front end: `zof <subcommand> [args]`. Each subcommand is one
// entry of a table, so new ones slot in without touching the dispatch.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zof::cli {

// Exit codes shared by every subcommand (listed in --help).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // the command ran and failed; its message is on stderr
  kExitUsage = 2,    // bad arguments
  kExitPaused = 3,   // a download was paused (Ctrl-C); running it again resumes
  kExitInterrupted = 130,
};

struct Io {
  std::ostream& out;
  std::ostream& err;
};

struct Subcommand {
  std::string_view name;
  std::string_view usage;    // arguments after the name, e.g. "TICKET"
  std::string_view summary;  // one line for --help
  std::function<int(std::span<const std::string> args, Io io)> run;
};

// The table of subcommands, in --help order.
const std::vector<Subcommand>& subcommands();

// Entry point shared by main() and the tests.
int run(std::span<const std::string> argv, Io io);

// Registration helpers, one per subcommand file.
Subcommand inspect_subcommand();
Subcommand cache_subcommand();
Subcommand qr_subcommand();
Subcommand send_subcommand();
Subcommand receive_subcommand();
Subcommand preview_subcommand();
Subcommand doctor_subcommand();

}  // namespace zof::cli
