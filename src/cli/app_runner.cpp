#include "cli/app_runner.hpp"

#include <ostream>
#include <string_view>

#include "app/lib/run_command.hpp"
#include "cli/call.hpp"

namespace zof::cli {

int run_app_command(std::string_view command, const json::object& args, Io io) {
  // The app's commands run on a multi-threaded runtime, as in the window.
  Runtime runtime(2);
  app::AppContext ctx(runtime, terminal_services());
  // Events of long-running commands go to standard error, one JSON line each,
  // so standard output carries only the answer.
  app::Answer answer = app::run_command(ctx, command, args, app::printing_channels(io.err));
  if (!answer.ok) {
    io.err << answer.message << '\n';
    return kExitFailure;
  }
  if (answer.value.is_string()) {
    io.out << std::string_view(answer.value.get_string()) << '\n';
  } else {
    io.out << json::serialize(answer.value) << '\n';
  }
  return kExitOk;
}

}  // namespace zof::cli
