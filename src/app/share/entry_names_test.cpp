// The sender's names: what it writes for names that are ordinary here but
// path syntax on Windows, and how names that this makes equal stay apart.
#include "app/share/entry_names.hpp"

#include <gtest/gtest.h>

namespace zof::share {
namespace {

TEST(SendableName, BackslashesAndALeadingDriveBecomeUnderscores) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\\b.bin", "a_b.bin"},
      {"\\\\server\\share", "__server_share"},
      {"C:report.txt", "C_report.txt"},
      {"z:", "z_"},
      {"c:\\x", "c__x"},
      // Only a drive-like start: one ASCII letter and ":".
      {"ab:c.txt", "ab:c.txt"},
      {"1:x", "1:x"},
      {":x", ":x"},
      {"\xC3\x84:x", "\xC3\x84:x"},
      {"a:b:c", "a_b:c"},
      {"C", "C"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sendable_name(in), want) << in;
}

TEST(FolderEntryNames, NamesMadeEqualStayApart) {
  using Paths = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    Paths paths;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain names, joined with /", {{"a.txt"}, {"sub", "deeper", "b.txt"}}, {"a.txt", "sub/deeper/b.txt"}},
      {"mapped in every component", {{"C:dir", "x\\y.txt"}}, {"C_dir/x_y.txt"}},
      // The name that needed no change keeps it, whichever comes first.
      {"a changed file meets an unchanged one", {{"a\\b"}, {"a_b"}}, {"a_b (1)", "a_b"}},
      {"the other order", {{"a_b"}, {"a\\b"}}, {"a_b", "a_b (1)"}},
      {"a changed folder meets a file", {{"a\\c", "x.txt"}, {"a\\c", "y.txt"}, {"a_c"}},
       {"a_c (1)/x.txt", "a_c (1)/y.txt", "a_c"}},
      {"a changed file meets a folder", {{"C:x"}, {"C_x", "in.txt"}}, {"C_x (1)", "C_x/in.txt"}},
      // Changed names take candidates in byte order (":" sorts before "\").
      {"two changed names and a taken candidate",
       {{"a\\b.txt"}, {"a:b.txt"}, {"a_b.txt"}, {"a_b (1).txt"}},
       {"a_b (3).txt", "a_b (2).txt", "a_b.txt", "a_b (1).txt"}},
      {"three changed names", {{"k:\\"}, {"k\\\\"}, {"k_\\"}}, {"k__", "k__ (1)", "k__ (2)"}},
      // Equal names in different folders do not meet.
      {"different folders", {{"one", "a\\b"}, {"two", "a_b"}}, {"one/a_b", "two/a_b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_entry_names(c.paths), c.want) << c.what;
}

}  // namespace
}  // namespace zof::share
