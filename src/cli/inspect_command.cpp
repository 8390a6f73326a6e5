// `zof inspect TICKET`: what a ticket names, as JSON.
#include <ostream>

#include "cli/app_runner.hpp"
#include "cli/cli.hpp"

namespace zof::cli {

Subcommand inspect_subcommand() {
  return {"inspect", "TICKET", "show what a ticket names (JSON)", [](auto args, Io io) {
            if (args.size() != 1) {
              io.err << "usage: zof inspect TICKET\n";
              return int{kExitUsage};
            }
            json::object call;
            call["ticket"] = args[0];
            return run_app_command("inspect_ticket", call, io);
          }};
}

}  // namespace zof::cli
