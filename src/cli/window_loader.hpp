// Opens the desktop window from the window module (zof-window.so), which
// sits beside this program and is loaded only when a window is wanted.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace zof::cli {

// Loads the module and runs the window. When the module cannot be loaded,
// says why on `err` and returns 1.
int run_window_module(std::span<const std::string> argv, std::ostream& err);

}  // namespace zof::cli
