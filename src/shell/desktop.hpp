// The desktop application: `zof` with no argument or with a link. Builds the
// configuration, claims the single instance, opens the window with the
// built-in interface and runs the GTK loop until the window closes.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "app/lib/context.hpp"

namespace zof::shell {

// argv as the program got it. `services` makes the command layer's work
// services (sharing, previews, downloads, ...). Returns the exit code.
int run_desktop(std::span<const std::string> argv, const std::function<app::AppServices()>& services);

// The line printed when there is no display to open the window on.
inline constexpr const char* kNoDisplayLine =
    "zof: the window needs a graphical session (no display found); the terminal commands work without one "
    "(see zof --help)";

}  // namespace zof::shell
