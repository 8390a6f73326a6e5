/*
 * Checks with_default_handler() on whole file texts: a table of before and after pairs, then a
 * second run on its own output. Both tests compare the entire result, so an unintended change to a
 * neighbouring line, blank line or line break fails them too.
 */
#include "shell/mime_apps.hpp"

#include <gtest/gtest.h>

namespace zof::shell {
namespace {

constexpr const char* kType = "x-scheme-handler/zof";
constexpr const char* kId = "com.tolva.zof.desktop";

TEST(MimeApps, SetsOurEntryFirstAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // Covers the three ways the key gets in: replaced in place, appended to an existing group, or
  // added with a new group at the end. In the duplicate case a.desktop is kept from the first
  // line, while b.desktop goes away with the dropped second line.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/zof=com.tolva.zof.desktop;\n"},
      {"other groups only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/zof=com.tolva.zof.desktop;\n"},
      {"group without our key, then another group",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Removed Associations]\nimage/png=gimp.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zof=com.tolva.zof.desktop;\n\n"
       "[Removed Associations]\nimage/png=gimp.desktop;\n"},
      {"our key with other handlers", "[Default Applications]\nx-scheme-handler/zof=old.desktop;com.tolva.zof.desktop;\n",
       "[Default Applications]\nx-scheme-handler/zof=com.tolva.zof.desktop;old.desktop;\n"},
      {"already set", "[Default Applications]\nx-scheme-handler/zof=com.tolva.zof.desktop;\n",
       "[Default Applications]\nx-scheme-handler/zof=com.tolva.zof.desktop;\n"},
      {"duplicate key below ours", "[Default Applications]\nx-scheme-handler/zof=a.desktop\nx-scheme-handler/zof=b.desktop\n",
       "[Default Applications]\nx-scheme-handler/zof=com.tolva.zof.desktop;a.desktop;\n"},
      {"no final line break", "[Default Applications]\ntext/html=firefox.desktop",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zof=com.tolva.zof.desktop;\n"},
      {"similar key untouched", "[Default Applications]\nx-scheme-handler/zoff=z.desktop;\n",
       "[Default Applications]\nx-scheme-handler/zoff=z.desktop;\nx-scheme-handler/zof=com.tolva.zof.desktop;\n"},
  };
  // The case name is printed on a mismatch, and EXPECT_EQ lets the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(with_default_handler(c.before, kType, kId), c.after) << c.name;
}

TEST(MimeApps, EditingTwiceChangesNothingMore) {
  // The first run adds the group; the second finds the key there and must rebuild the same line
  // without listing the id twice.
  const std::string once = with_default_handler("[Added Associations]\na/b=c;\n", kType, kId);
  EXPECT_EQ(with_default_handler(once, kType, kId), once);
}

}  // namespace
}  // namespace zof::shell
