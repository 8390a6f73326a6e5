// Writing text to the system clipboard. Reading it is not offered to the page.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zof::shell {

Status write_clipboard_text(std::string_view text);

}  // namespace zof::shell
