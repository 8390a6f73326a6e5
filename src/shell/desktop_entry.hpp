// The desktop entry that makes the system start zof for zof:// links: its
// Exec line quotes the program path as the Desktop Entry Specification
// requires, then "%u" for the link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof::shell {

// The program path as one Exec argument. A path with a reserved character
// (space, quote, `#`, `$`, ...) goes in double quotes, with `"`, `` ` ``, `$`
// and `\` escaped by a backslash, then written as a desktop-file string (each
// backslash doubled); any other path stands as it is. "%" is always doubled.
// Control characters cannot be written in an Exec line and are refused.
Result<std::string> exec_quoted(std::string_view program_path);

// The whole entry for `identifier`.desktop.
Result<std::string> desktop_entry_text(std::string_view program_path, std::string_view product_name,
                                       std::string_view scheme);

}  // namespace zof::shell
