// The user's Downloads folder as the XDG user directories name it.
#pragma once

#include <optional>
#include <string>

namespace zof::shell {

// Nothing when the user has none configured (no XDG_DOWNLOAD_DIR in
// user-dirs.dirs) or its path is not valid UTF-8.
std::optional<std::string> downloads_dir();

}  // namespace zof::shell
