#include "app/download/share_layout.hpp"

#include "app/download/sanitize.hpp"
#include "app/export/names.hpp"

namespace zof::app {
namespace {

constexpr std::string_view kInconsistent = "share contents are inconsistent";
constexpr std::string_view kUnsafe = "sender provided an unsafe file name";

// A folder entry's name: 1 to 64 normal components. Beyond the shared rule,
// an empty piece (a repeated, trailing or leading separator) is refused too:
// the sharing side never writes one, and the saved path would otherwise grow
// made-up folders named "file".
bool is_safe_folder_entry(std::string_view name) {
  if (!is_safe_entry_name(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool sep = name[i] == '/' || name[i] == '\\';
    if (sep && (i + 1 == name.size() || name[i + 1] == '/' || name[i + 1] == '\\')) return false;
  }
  return true;
}

// The name split at "/", each piece made safe, joined again with "/".
std::string sanitized_path(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    if (start > 0) out.push_back('/');
    out += sanitize_file_name(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

std::string short_ticket_hint(const ticket::Ticket& ticket) {
  return ticket.is_full() ? std::string() : std::string(kShortTicketHint);
}

Result<CollectionParts> split_collection(std::vector<store::CollectionEntry> entries) {
  CollectionParts parts;
  bool found = false;
  parts.files.reserve(entries.size());
  for (auto& e : entries) {
    if (!found && e.name == peer::kMetadataName) {
      parts.metadata = e.hash;
      found = true;
    } else {
      parts.files.push_back(std::move(e));
    }
  }
  if (!found) return Error("ticket is missing file details");
  if (parts.files.empty()) return Error("unsupported share: no files");
  return parts;
}

Result<ShareLayout> describe_share(const peer::ShareRecord& record, const std::vector<store::CollectionEntry>& files) {
  if (!is_normal_component(record.name)) return Error(std::string(kUnsafe));
  ShareLayout layout;
  layout.metadata_name = record.name;
  layout.name = sanitize_file_name(record.name);
  layout.size = record.size;

  // The record reads the same for a single file and for a folder holding one
  // file; the entry's name tells them apart: a single file's entry carries
  // the share's name, a folder's entry a path below the folder.
  if (files.size() == 1 && record.files == 1 && files[0].name == record.name) {
    std::uint64_t size = record.sizes.empty() ? record.size : record.sizes.front();
    layout.files.push_back(FileEntry{layout.name, files[0].hash.bytes, size});
    return layout;
  }

  layout.is_folder = true;
  if (files.size() != record.sizes.size()) return Error(std::string(kInconsistent));
  layout.files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].name;
    if (name == peer::kMetadataName) return Error(std::string(kInconsistent));
    if (name.empty()) return Error("sender provided an empty file name");
    if (!is_safe_folder_entry(name)) return Error(std::string(kUnsafe));
    layout.files.push_back(FileEntry{sanitized_path(name), files[i].hash.bytes, record.sizes[i]});
  }
  return layout;
}

}  // namespace zof::app
