#include "shell/render_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace zof::shell {
namespace {

bool is_render_node_name(std::string_view name) {
  constexpr std::string_view kPrefix = "renderD";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool has_usable_render_node(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  const std::filesystem::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // Mesa opens the node for reading and writing; access() also follows a
    // link and sees the ACLs a login session grants on the device.
    const bool named_as_node = is_render_node_name(path.filename().string());
    if (named_as_node && ::access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool forces_compositing(const char* force_compositing_mode) {
  return force_compositing_mode != nullptr && std::string_view(force_compositing_mode) != "0";
}

}  // namespace zof::shell
