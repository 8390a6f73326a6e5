/*
 * Decides whether a URI belongs to the built-in origin and cuts the asset path out of one that
 * does.
 */
#include "shell/content_policy.hpp"

namespace zof::shell {

bool is_builtin_uri(std::string_view uri) {
  // Keeps the indexing and substr calls below in range.
  if (uri.size() < kAppOrigin.size()) return false;
  // Schemes compare without case; the host is ours and always lower case.
  for (std::size_t i = 0; i < kAppScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAppScheme[i]) return false;
  }
  if (uri.substr(kAppScheme.size(), kAppOrigin.size() - kAppScheme.size()) !=
      kAppOrigin.substr(kAppScheme.size())) {
    return false;
  }
  if (uri.size() == kAppOrigin.size()) return true;
  const char next = uri[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string_view asset_path_of(std::string_view uri) {
  // Needs a URI that is_builtin_uri accepts; substr throws on one shorter than the origin.
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (std::size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

}  // namespace zof::shell
