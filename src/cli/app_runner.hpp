// Runs one command of the application's command surface for the terminal: the
// same dispatcher, handlers and messages as the window. Prints a text answer
// as it is and any other answer as one line of JSON on standard output; a
// failure's message goes to standard error.
#pragma once

#include <string_view>

#include "app/lib/context.hpp"
#include "base/json.hpp"
#include "cli/cli.hpp"

namespace zof::cli {

int run_app_command(std::string_view command, const json::object& args, Io io);

}  // namespace zof::cli
