// Pieces of the desktop start-up that decide from the launch: the shell's
// own flags, the single-instance name, and what a second launch does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/lib/context.hpp"
#include "shell/app_config.hpp"

namespace zof::shell {

class MainWindow;

struct LaunchOptions {
  bool automation = false;
  std::vector<std::string> argv;  // without the shell's own flags
};

LaunchOptions parse_launch_options(std::span<const std::string> argv);

// The single-instance name: the identifier, or identifier-NAME with
// ZOF_INSTANCE=NAME (letters, digits, '.', '_', '-'; for tests that run
// instances side by side). Nothing under automation without ZOF_INSTANCE:
// a test's instance must never hand itself over to the user's zof.
std::optional<std::string> instance_name(const AppConfig& config, bool automation);

// The second-instance handler: a deep link of a configured scheme as the
// first argument after the program path is delivered like an opened link;
// then the window gets the focus. Anything else is ignored.
void on_second_launch(const std::vector<std::string>& argv, const AppConfig& config, app::AppContext& ctx,
                      MainWindow& window);

}  // namespace zof::shell
