// `zof cache` (size of the transfer cache) and `zof cache clear`.
#include <ostream>

#include "cli/app_runner.hpp"
#include "cli/cli.hpp"

namespace zof::cli {

Subcommand cache_subcommand() {
  return {"cache", "[clear]", "show the transfer cache's size, or clear it (JSON)", [](auto args, Io io) {
            if (args.empty()) return run_app_command("get_cache_info", {}, io);
            if (args.size() == 1 && args[0] == "clear") return run_app_command("clear_cache", {}, io);
            io.err << "usage: zof cache [clear]\n";
            return int{kExitUsage};
          }};
}

}  // namespace zof::cli
