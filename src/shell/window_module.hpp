// The seam between the `zof` program and the window module (zof-window.so),
// which the program loads only when a window opens. Both sides are built from
// this tree with the same compiler, so C++ types may cross it; the entry
// point has C linkage only so that it can be found by name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "app/lib/context.hpp"

namespace zof::shell {

using WindowEntry = int (*)(const std::string* argv, std::size_t argc,
                            const std::function<app::AppServices()>* services);

inline constexpr const char* kWindowModuleFile = "zof-window.so";
inline constexpr const char* kWindowEntrySymbol = "zof_window_main";

}  // namespace zof::shell
