// The command surface: fourteen named commands, each answering one JSON value
// or one user-facing message. Independent of any window: the window, the
// terminal front end and the tests all call dispatch().
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "app/lib/args.hpp"
#include "app/lib/context.hpp"
#include "base/json.hpp"

namespace zof::app {

struct Answer {
  bool ok = false;
  json::value value;    // the success value
  std::string message;  // the failure message, shown unchanged

  static Answer success(json::value v) { return Answer{true, std::move(v), {}}; }
  static Answer failure(std::string m) { return Answer{false, nullptr, std::move(m)}; }
};

// Called exactly once per call: on the caller's thread for call-thread
// commands, on a runtime thread when a task command finishes.
using Responder = std::function<void(Answer)>;

enum class RunsOn { CallThread, Task };

struct CommandInfo {
  std::string_view name;
  RunsOn runs_on;
};

// The fourteen commands, in their table order.
const std::array<CommandInfo, 14>& commands();

// Looks command up (exact bytes). A call-thread command runs to its end before
// dispatch returns; a task command is started on the runtime and dispatch
// returns at once, keeping no handle to it. An unknown name is answered with
// "command <name> not found" and touches nothing.
void dispatch(AppContext& ctx, std::string_view command, const json::object& args,
              EventChannelFactory channels, Responder respond);

// The same for arguments as JSON text: anything but one object is refused.
void dispatch_json(AppContext& ctx, std::string_view command, std::string_view args_json,
                   EventChannelFactory channels, Responder respond);

}  // namespace zof::app
