/*
 * Splits the dropped list into lines and keeps those GLib can turn into a local path; a line it
 * cannot use is skipped, while exceeding either limit fails the whole list.
 */
#include "shell/drop_paths.hpp"

#include <glib.h>

namespace zof::shell {

Result<std::vector<std::string>> paths_of_uri_list(std::string_view text) {
  if (text.size() > kMaxDropBytes) return Error("too much dropped at once");
  std::vector<std::string> paths;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;  // comments are part of the format
    const std::string uri(line);
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);  // refuses remote hosts
    if (path == nullptr) continue;
    // The caller puts the paths into JSON, which is UTF-8 text, so other names are left out.
    if (g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
    // 4096 paths pass; the 4097th discards them all.
    if (paths.size() > kMaxDropPaths) return Error("too many items dropped at once");
  }
  return paths;
}

}  // namespace zof::shell
