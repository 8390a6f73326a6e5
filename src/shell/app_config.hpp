// The application's built-in configuration: names, the window, the deep-link
// scheme. Built once at start-up on a thread of its own with an 8 MiB stack.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace zof::shell {

struct WindowConfig {
  std::string label;  // "main": the only window
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string start_page;  // an asset of the built-in interface
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // single-instance name and application data folder derive from it
  WindowConfig window;
  std::vector<std::string> deep_link_schemes;
};

AppConfig builtin_config();

// Builds the configuration on a new thread with an 8 MiB stack and waits for
// it; fails with "unable to create thread with 8MiB stack" when the thread
// cannot be created.
Result<AppConfig> build_config_on_large_stack();

}  // namespace zof::shell
