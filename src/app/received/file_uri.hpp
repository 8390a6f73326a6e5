// file:// URIs for absolute local paths, as the file manager's D-Bus interface
// takes them: every byte but the unreserved ones and "/" percent-encoded, so
// the URI needs no quoting anywhere it is passed.
#pragma once

#include <string>
#include <string_view>

namespace zof::app {

std::string file_uri(std::string_view absolute_path);

}  // namespace zof::app
