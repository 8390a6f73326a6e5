// Registers the deep-link scheme for the current user, at every start, so
// that opening a zof:// link starts zof (or reaches the running one).
// Linux: a desktop entry and the user's default handler in mimeapps.list.
// Windows: the per-user registry values below Software\Classes\zof.
#pragma once

#include "base/error.hpp"
#include "shell/app_config.hpp"

namespace zof::shell {

Status register_deep_link_scheme(const AppConfig& config);

}  // namespace zof::shell
