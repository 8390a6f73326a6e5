// zof: the terminal subcommands (and --help, --version) run without a
// display; anything else (no argument, or a zof: link as the first one)
// opens the desktop window when this build has one.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

#if defined(ZOF_WINDOW_MODULE)
#include "cli/window_loader.hpp"
#elif defined(ZOF_WINDOW)
#include "cli/call.hpp"
#include "shell/desktop.hpp"
#endif

namespace {

[[maybe_unused]] bool wants_terminal(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v" || a == "--verbose") continue;
    if (a == "--help" || a == "-h" || a == "help" || a == "--version" || a == "-V") return true;
    for (const zof::cli::Subcommand& c : zof::cli::subcommands()) {
      if (c.name == a) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#if defined(ZOF_WINDOW_MODULE)
  if (!wants_terminal(args)) return zof::cli::run_window_module(args, std::cerr);
#elif defined(ZOF_WINDOW)
  if (!wants_terminal(args)) return zof::shell::run_desktop(args, zof::cli::terminal_services);
#endif
  return zof::cli::run(args, {std::cout, std::cerr});
}
