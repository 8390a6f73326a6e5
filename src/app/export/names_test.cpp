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
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},     {"report.pdf", 2, "report (2).pdf"},
      {".profile", 1, ".profile (1)"},     {"Makefile", 1, "Makefile (1)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"notes.", 1, "notes. (1)"},         {"a.b.", 3, "a.b (3)."},
      {"Photos", 99, "Photos (99)"},       {"..x", 1, ". (1).x"},
  };
  for (const Case& c : cases) EXPECT_EQ(free_name_candidate(c.name, c.n), c.want) << c.name << " " << c.n;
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
