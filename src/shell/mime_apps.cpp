/*
 * Rewrites mimeapps.list text line by line so that one desktop entry comes first for a MIME type.
 * with_default_handler() copies raw lines to the output and tracks whether it is inside the
 * default group and whether the key is written; handler_line() builds the key's line. The views
 * from lines_of() and trim() point into the caller's text, which must outlive them.
 */
#include "shell/mime_apps.hpp"

#include <vector>

namespace zof::shell {
namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A final line break adds no empty line: "a\nb\n" gives two lines, as does "a\nb".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    out.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string handler_line(std::string_view mime_type, std::string_view desktop_id, std::string_view old_value) {
  std::string line = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
  while (!old_value.empty()) {
    std::size_t end = old_value.find(';');
    std::string_view id = trim(old_value.substr(0, end));
    // With desktop_id b, the old value "a;b;;c" gives "b;a;c;": our id is not repeated and empty
    // pieces vanish.
    if (!id.empty() && id != desktop_id) line += std::string(id) + ";";
    if (end == std::string_view::npos) break;
    old_value.remove_prefix(end + 1);
  }
  return line;
}

}  // namespace

std::string with_default_handler(std::string_view text, std::string_view mime_type, std::string_view desktop_id) {
  std::vector<std::string_view> lines = lines_of(text);
  std::vector<std::string> out;
  bool in_default = false, seen_group = false, written = false;
  // Our key goes at the end of the group, before the blank lines that
  // separate it from the next one.
  auto append_to_group = [&] {
    // With a header, one key and one blank line in `out`, `at` goes from 3 to 2 and the key lands
    // above the blank.
    std::size_t at = out.size();
    while (at > 0 && trim(out[at - 1]).empty()) --at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), handler_line(mime_type, desktop_id, {}));
    written = true;
  };
  for (std::string_view raw : lines) {
    std::string_view line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      // A new header ends the group, so a key not found in it is added before the header is
      // copied.
      if (in_default && !written) append_to_group();
      in_default = line == kDefaultGroup;
      seen_group = seen_group || in_default;
      out.emplace_back(raw);
      continue;
    }
    if (in_default && !written) {
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && trim(line.substr(0, eq)) == mime_type) {
        out.push_back(handler_line(mime_type, desktop_id, line.substr(eq + 1)));
        written = true;
        continue;
      }
    }
    if (in_default && written && !line.empty() && line.front() != '#') {
      // A second line for the same key would override ours: drop it.
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && trim(line.substr(0, eq)) == mime_type) continue;
    }
    out.emplace_back(raw);
  }
  if (in_default && !written) append_to_group();
  // No test of `written` is needed here: it can only become true once the group was seen.
  if (!seen_group) {
    if (!out.empty() && !trim(out.back()).empty()) out.emplace_back("");
    out.emplace_back(kDefaultGroup);
    out.push_back(handler_line(mime_type, desktop_id, {}));
  }
  std::string result;
  // Each line gets a line break, even a last one that had none.
  for (const std::string& l : out) result += l + "\n";
  return result;
}

}  // namespace zof::shell
