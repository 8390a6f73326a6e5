// What a receiver makes of a sender's record and entry names, without a
// network: which shares it refuses, single file or folder, and the safe
// names and relative paths it saves under.
#include "app/download/share_layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zof::app {
namespace {

constexpr std::string_view kUnsafe = "sender provided an unsafe file name";
constexpr std::string_view kInconsistent = "share contents are inconsistent";

peer::ShareRecord record(std::string name, std::uint64_t files, std::vector<std::uint64_t> sizes) {
  std::uint64_t size = 0;
  for (auto s : sizes) size += s;
  return peer::ShareRecord{std::move(name), size, files, std::move(sizes)};
}

// A record as today's senders write it for these entries, one byte each.
peer::ShareRecord record_for(std::string name, std::size_t entries) {
  return record(std::move(name), entries, std::vector<std::uint64_t>(entries, 1));
}

std::string components(int n) {
  std::string s = "p";
  for (int i = 1; i < n; ++i) s += "/p";
  return s;
}

struct Want {
  std::string name;
  bool is_folder = false;
  std::vector<std::string> paths;
};

struct Case {
  std::string what;
  peer::ShareRecord record;
  std::vector<std::string> entries;
  std::string error;  // empty: `want`
  Want want{};
};

TEST(DescribeShare, NameRules) {
  const std::string long_device = "CON." + std::string(247, 'y') + ".txt";  // 255 bytes
  const std::vector<Case> cases = {
      // Single file or folder, by what the entry's name says.
      {"a single file", record_for("report.pdf", 1), {"report.pdf"}, "", {"report.pdf", false, {"report.pdf"}}},
      {"a folder holding one file", record_for("docs", 1), {"a.txt"}, "", {"docs", true, {"a.txt"}}},
      {"a folder holding one file below a subfolder", record_for("docs", 1), {"sub/a.txt"}, "",
       {"docs", true, {"sub/a.txt"}}},
      {"a one-entry share named differently, as a folder", record_for("a.txt", 1), {"b.txt"}, "",
       {"a.txt", true, {"b.txt"}}},
      {"a record without files and sizes", peer::ShareRecord{"a.bin", 5, 1, {}}, {"a.bin"}, "",
       {"a.bin", false, {"a.bin"}}},
      {"a one-entry folder without sizes", peer::ShareRecord{"docs", 5, 1, {}}, {"a.txt"}, std::string(kInconsistent)},
      {"three entries, two sizes", record("dir", 3, {1, 1}), {"a", "b", "c"}, std::string(kInconsistent)},
      {"a second metadata entry", record_for("dir", 2), {"a", "zof-metadata.json"}, std::string(kInconsistent)},
      {"no name at all", record_for("dir", 2), {"ok", ""}, "sender provided an empty file name"},
      // Entry names that would leave the folder, or name a drive.
      {"a .. piece", record_for("dir", 2), {"ok", "a/../b"}, std::string(kUnsafe)},
      {"a leading separator", record_for("dir", 2), {"ok", "/etc/passwd"}, std::string(kUnsafe)},
      {"a leading backslash", record_for("dir", 2), {"ok", "\\etc"}, std::string(kUnsafe)},
      {"a drive letter", record_for("dir", 2), {"ok", "C:/x"}, std::string(kUnsafe)},
      {"a drive-relative name", record_for("dir", 2), {"ok", "c:x"}, std::string(kUnsafe)},
      {"a drive-like piece further in", record_for("dir", 2), {"ok", "a/C:report.txt"}, std::string(kUnsafe)},
      {"a lone dot", record_for("dir", 2), {"ok", "."}, std::string(kUnsafe)},
      {"a dot piece", record_for("dir", 2), {"ok", "a/./b"}, std::string(kUnsafe)},
      {"a repeated separator", record_for("dir", 2), {"ok", "a//b"}, std::string(kUnsafe)},
      {"a trailing separator", record_for("dir", 2), {"ok", "a/"}, std::string(kUnsafe)},
      {"65 components", record_for("dir", 2), {"ok", components(65)}, std::string(kUnsafe)},
      {"64 components", record_for("dir", 2), {"ok", components(64)}, "", {"dir", true, {"ok", components(64)}}},
      // Share names.
      {"trailing dots", record_for("report...", 1), {"report..."}, "", {"report", false, {"report"}}},
      {"a device name", record_for("CON.txt", 1), {"CON.txt"}, "", {"_CON.txt", false, {"_CON.txt"}}},
      {"a question mark", record_for("what?.txt", 1), {"what?.txt"}, "", {"what_.txt", false, {"what_.txt"}}},
      {"only dots", record_for("...", 1), {"..."}, "", {"file", false, {"file"}}},
      {"a metadata name with a drive letter", record_for("C:evil.txt", 1), {"C:evil.txt"}, std::string(kUnsafe)},
      {"a metadata name with a separator", record_for("a/b", 1), {"a/b"}, std::string(kUnsafe)},
      {"a metadata name with a backslash", record_for("a\\b.bin", 1), {"a\\b.bin"}, std::string(kUnsafe)},
      {"a metadata name of two dots", record_for("..", 1), {".."}, std::string(kUnsafe)},
      // Folder entries: every piece made safe on its own; a backslash from
      // another sender is no separator of ours.
      {"pieces made safe", record_for("Docs.", 3), {"sub/what?.txt", "CON/aux.x.", "back\\slash"}, "",
       {"Docs", true, {"sub/what_.txt", "_CON/_aux.x", "back_slash"}}},
      // A 255-byte device name gains its "_" and still fits: the stem gives
      // way, the extension stays.
      {"a 255-byte device name", record_for(long_device, 1), {long_device}, "",
       {"_CON." + std::string(246, 'y') + ".txt", false, {"_CON." + std::string(246, 'y') + ".txt"}}},
  };
  for (const Case& c : cases) {
    std::vector<store::CollectionEntry> entries;
    for (const std::string& name : c.entries) entries.push_back({name, blake3::Hash{}});
    auto got = describe_share(c.record, entries);
    if (!c.error.empty()) {
      EXPECT_EQ(got.ok() ? "accepted" : got.error().to_string(), c.error) << c.what;
      continue;
    }
    if (!got.ok()) {
      ADD_FAILURE() << c.what << ": " << got.error().to_string();
      continue;
    }
    EXPECT_EQ(got->metadata_name, c.record.name) << c.what;
    EXPECT_EQ(got->name, c.want.name) << c.what;
    EXPECT_EQ(got->is_folder, c.want.is_folder) << c.what;
    std::vector<std::string> paths;
    for (const FileEntry& f : got->files) paths.push_back(f.path);
    EXPECT_EQ(paths, c.want.paths) << c.what;
    for (const FileEntry& f : got->files) EXPECT_EQ(f.size, got->is_folder ? 1u : c.record.size) << c.what;
  }
}

}  // namespace
}  // namespace zof::app
