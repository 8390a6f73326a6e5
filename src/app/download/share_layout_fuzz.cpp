// The receiver's name rules on hostile input: the input is a metadata record,
// a NUL byte, then the collection's entry names separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/download/sanitize.hpp"
#include "app/download/share_layout.hpp"
#include "app/export/names.hpp"
#include "base/text.hpp"

namespace {

using namespace zof;

// Traps on a broken rule, so that the fuzzer records the input as a crash. It runs on the
// sanitizer's direct output, on the share name and on each piece of an accepted path.
void check_safe_name(std::string_view name) {
  if (name.empty() || name.size() > app::kMaxNameBytes || !is_valid_utf8(name)) __builtin_trap();
  if (name.back() == '.' || name.back() == ' ') __builtin_trap();
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) __builtin_trap();
  // The unsigned type keeps UTF-8 bytes from 0x80 up out of the control range; as a signed char,
  // 0xC3 would be negative and trip the first test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  if (app::sanitize_file_name(name) != name) __builtin_trap();  // idempotent
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_safe_name(app::sanitize_file_name(in));

  std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto record = peer::parse_share_record(as_bytes(in.substr(0, cut)));
  if (!record.ok()) return 0;
  std::vector<store::CollectionEntry> files;
  // Stops at 256 entries. The first pass runs even on an empty rest, so describe_share gets at
  // least one entry; "a" followed by a NUL yields the two names "a" and "".
  for (std::string_view rest = in.substr(cut + 1); files.size() < 256;) {
    std::size_t end = rest.find('\0');
    files.push_back({std::string(rest.substr(0, end)), blake3::Hash{}});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto layout = app::describe_share(*record, files);
  if (!layout.ok()) return 0;
  check_safe_name(layout->name);
  if (layout->files.size() != files.size()) __builtin_trap();
  for (const auto& f : layout->files) {
    // Every accepted path is made of safe pieces joined by "/".
    if (!layout->is_folder && f.path != layout->name) __builtin_trap();
    // Checked on the joined path, since sanitizing piece by piece must not turn an accepted name
    // into one the shared rule refuses.
    if (!app::is_safe_entry_name(f.path)) __builtin_trap();
    std::string_view p = f.path;
    for (std::size_t start = 0;;) {
      std::size_t end = p.find('/', start);
      check_safe_name(p.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return 0;
}
