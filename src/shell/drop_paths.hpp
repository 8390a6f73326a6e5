// The local paths of a dropped text/uri-list (RFC 2483): file URIs decoded to
// paths, everything else skipped. Outside input: bounded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zof::shell {

inline constexpr std::size_t kMaxDropBytes = 1u << 20;
inline constexpr std::size_t kMaxDropPaths = 4096;

Result<std::vector<std::string>> paths_of_uri_list(std::string_view uri_list);

}  // namespace zof::shell
