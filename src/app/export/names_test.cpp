/*
 * Checks the export's name rules with tables of inputs and exact expected results. The first two
 * tests drive free_name_candidate, one for where the number goes and one for the 255-byte limit.
 * The third covers the renaming of items that would look like staging folders, and the last runs
 * each name through both the single-component and the whole-entry check. The tests share no state,
 * only the helper that builds long names.
 */
#include "app/export/names.hpp"

#include <gtest/gtest.h>

namespace zof::app {
namespace {

TEST(ExportNames, FreeNameCandidates) {
  struct Case {
    const char* name;
    unsigned n;
    const char* want;
  };
  // "notes." has its only dot at the end, so the number goes after it. "a.b." also has an inner
  // dot, which makes the split happen at the last dot and leaves "." as the extension.
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},     {"report.pdf", 2, "report (2).pdf"},
      {".profile", 1, ".profile (1)"},     {"Makefile", 1, "Makefile (1)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"notes.", 1, "notes. (1)"},         {"a.b.", 3, "a.b (3)."},
      {"Photos", 99, "Photos (99)"},       {"..x", 1, ". (1).x"},
  };
  for (const Case& c : cases) EXPECT_EQ(free_name_candidate(c.name, c.n), c.want) << c.name << " " << c.n;
}

// n copies of c, then tail. Out of line: g++ 12 misreads its own inlined
// std::string concatenation of long strings as an out-of-bounds copy.
[[gnu::noinline]] std::string run_of(std::size_t n, char c, std::string_view tail = {}) {
  std::string s(n, c);
  s.append(tail);
  return s;
}

// A candidate fits in 255 bytes: the stem makes room for the number, never
// the extension, and never by cutting a character in half.
TEST(ExportNames, FreeNameCandidatesFitIn255Bytes) {
  // 125 two-byte characters, 250 bytes. With " (1)" and ".txt" the stem may keep 247 bytes, which
  // falls inside a character, so the cut steps back to 246.
  std::string e_acute;
  for (int i = 0; i < 125; ++i) e_acute += "\xC3\xA9";
  struct Case {
    std::string name;
    unsigned n;
    std::string want;
  };
  const Case cases[] = {
      {run_of(251, 'a', ".txt"), 1, run_of(247, 'a', " (1).txt")},
      {run_of(251, 'a', ".txt"), 0, run_of(251, 'a', ".txt")},
      {run_of(255, 'b'), 12, run_of(250, 'b', " (12)")},
      {run_of(240, 'c', ".tar.gz"), 99, run_of(240, 'c', ".tar (99).gz")},
      {e_acute + ".txt", 1, e_acute.substr(0, 246) + " (1).txt"},
      {"." + run_of(254, 'p'), 3, "." + run_of(250, 'p', " (3)")},
  };
  for (const Case& c : cases) {
    const std::string got = free_name_candidate(c.name, c.n);
    EXPECT_EQ(got, c.want) << c.name.size() << " bytes, n = " << c.n;
    EXPECT_LE(got.size(), 255u);
  }
}

TEST(ExportNames, SavedItemsNeverLookLikeStagingFolders) {
  // The added "_" makes 256 bytes. The extension ".x" leaves 253 for the stem, so the cut takes
  // exactly the space before it.
  const std::string long_one = ".zof-stage-" + run_of(241, 's', " .x");  // 255 bytes
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {".zof-stage-x", "_.zof-stage-x"},
      {".ZOF-Stage-1-2-3", "_.ZOF-Stage-1-2-3"},
      {".zof-stage-", "_.zof-stage-"},
      {".zof-stag", ".zof-stag"},
      {"x.zof-stage-", "x.zof-stage-"},
      {long_one, "_.zof-stage-" + run_of(241, 's', ".x")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(saved_item_name(in), want) << in;
}

TEST(ExportNames, SafeComponentsAndEntryNames) {
  struct Case {
    std::string name;
    bool component;
    bool entry;
  };
  std::string deep64, deep65;
  for (int i = 0; i < 64; ++i) deep64 += (i ? "/d" : "d");
  deep65 = deep64 + "/d";
  // "a/b" passes only as an entry, since a component may hold no separator. "x:y/z" fails as both,
  // because its first piece starts like a drive.
  const Case cases[] = {
      {"file.txt", true, true},   {".hidden", true, true},     {"", false, false},
      {".", false, false},        {"..", false, false},        {"a/b", false, true},
      {"a\\b", false, true},      {"a//b", false, true},       {"/abs", false, false},
      {"\\abs", false, false},    {"C:x", false, false},       {"c:", false, false},
      {"a/../b", false, false},   {"a/./b", false, false},     {deep64, false, true},
      {deep65, false, false},     {"x:y/z", false, false},     {"a/c:d", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_normal_component(c.name), c.component) << c.name;
    EXPECT_EQ(is_safe_entry_name(c.name), c.entry) << c.name;
  }
  EXPECT_EQ(staging_dir_name(12, 345, 7), ".zof-stage-12-345-7");
}

}  // namespace
}  // namespace zof::app
