// `zof inspect TICKET`: what a ticket names, as JSON.
#include <ostream>

#include "app/ticket/inspect.hpp"
#include "cli/cli.hpp"

namespace zof::cli {

Subcommand inspect_subcommand() {
  return {"inspect", "TICKET", "show what a ticket names (JSON)", [](auto args, Io io) {
            if (args.size() != 1) {
              io.err << "usage: zof inspect TICKET\n";
              return int{kExitUsage};
            }
            auto info = ticket::inspect_ticket(args[0]);
            if (!info.ok()) {
              io.err << info.error().message() << '\n';
              return int{kExitFailure};
            }
            io.out << json::serialize(*info) << '\n';
            return int{kExitOk};
          }};
}

}  // namespace zof::cli
