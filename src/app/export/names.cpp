#include "app/export/names.hpp"

namespace zof::app {

bool is_normal_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

std::vector<std::string_view> split_entry_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_safe_entry_name(std::string_view name) {
  // A name that starts with a separator would be rooted, even though the
  // split drops the empty piece.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  std::vector<std::string_view> parts = split_entry_name(name);
  if (parts.empty() || parts.size() > kMaxEntryComponents) return false;
  for (std::string_view p : parts) {
    if (!is_normal_component(p)) return false;
  }
  return true;
}

std::string free_name_candidate(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::string number = " (" + std::to_string(n) + ")";
  bool inner_dot = name.size() > 2 && name.substr(1, name.size() - 2).find('.') != std::string_view::npos;
  if (inner_dot) {
    std::size_t dot = name.rfind('.');
    return std::string(name.substr(0, dot)) + number + "." + std::string(name.substr(dot + 1));
  }
  return std::string(name) + number;
}

std::string staging_dir_name(std::uint64_t pid, std::uint64_t unix_nanos, unsigned attempt) {
  return std::string(kStagingPrefix) + std::to_string(pid) + "-" + std::to_string(unix_nanos) + "-" +
         std::to_string(attempt);
}

}  // namespace zof::app
