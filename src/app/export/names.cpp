#include "app/export/names.hpp"

#include <algorithm>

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

namespace {

// Where the extension starts: the last ".", when the name has a "." that is
// neither its first nor its last character; else npos.
std::size_t extension_dot(std::string_view name) {
  bool inner_dot = name.size() > 2 && name.substr(1, name.size() - 2).find('.') != std::string_view::npos;
  return inner_dot ? name.rfind('.') : std::string_view::npos;
}

// The longest prefix of text of at most `room` bytes that ends between two
// UTF-8 characters.
std::size_t char_boundary_at_most(std::string_view text, std::size_t room) {
  if (room >= text.size()) return text.size();
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string fit_name(std::string_view name, std::string_view suffix) {
  std::size_t dot = extension_dot(name);
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (stem.size() + suffix.size() + ext.size() > kMaxNameBytes) {
    std::size_t used = suffix.size() + ext.size();
    std::size_t cut = used < kMaxNameBytes ? char_boundary_at_most(stem, kMaxNameBytes - used) : 0;
    if (cut == 0) {
      stem = name;
      ext = {};
      cut = char_boundary_at_most(stem, kMaxNameBytes - std::min(suffix.size(), kMaxNameBytes));
    }
    stem = stem.substr(0, cut);
  }
  std::string out;
  out.reserve(stem.size() + suffix.size() + ext.size());
  out.append(stem).append(suffix).append(ext);
  return out;
}

std::string free_name_candidate(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  return fit_name(name, " (" + std::to_string(n) + ")");
}

std::string saved_item_name(std::string_view sanitized) {
  bool staging_like = sanitized.size() >= kStagingPrefix.size();
  for (std::size_t i = 0; staging_like && i < kStagingPrefix.size(); ++i) {
    char c = sanitized[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    staging_like = c == kStagingPrefix[i];
  }
  if (!staging_like) return std::string(sanitized);
  std::string out = fit_name("_" + std::string(sanitized));
  // A cut may end the name in a "." or a space, which Windows drops.
  while (out.back() == '.' || out.back() == ' ') out.pop_back();
  return out;
}

std::string staging_dir_name(std::uint64_t pid, std::uint64_t unix_nanos, unsigned attempt) {
  return std::string(kStagingPrefix) + std::to_string(pid) + "-" + std::to_string(unix_nanos) + "-" +
         std::to_string(attempt);
}

}  // namespace zof::app
