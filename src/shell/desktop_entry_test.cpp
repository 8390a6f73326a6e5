/*
 * Checks the Exec quoting case by case, then the whole entry text, where the quoted path and the
 * scheme come together.
 */
#include "shell/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace zof::shell {
namespace {

TEST(DesktopEntry, ExecQuotesThePathAsTheSpecificationAsks) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // A lone % is not a reserved character, so that path is doubled but not quoted. One backslash
  // becomes two inside the quotes and four once written as a desktop-file string. In the last row
  // the # forces the quotes, and the bytes above 0x7f must not be taken for control characters.
  const Case cases[] = {
      {"/usr/bin/zof", "/usr/bin/zof"},
      {"/opt/zof-0.1/bin/zof", "/opt/zof-0.1/bin/zof"},
      {"/opt/100%/zof", "/opt/100%%/zof"},
      {"/home/a b/zof", R"("/home/a b/zof")"},
      // Inside the quotes `"`, `` ` ``, `$` and `\` get a backslash; as a
      // desktop-file string every backslash is then doubled.
      {"/o\"dd/z`of$x", R"("/o\\"dd/z\\`of\\$x")"},
      {"/back\\slash/zof", R"("/back\\\\slash/zof")"},
      {"/100% sure/zof", R"("/100%% sure/zof")"},
      {"/caf\xc3\xa9 #1/zof", "\"/caf\xc3\xa9 #1/zof\""},
  };
  for (const Case& c : cases) {
    auto exec = exec_quoted(c.path);
    ASSERT_TRUE(exec.ok()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // A newline is also a reserved character, so this goes through the control check of the quoted
  // branch.
  auto bad = exec_quoted("/new\nline/zof");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "the program path holds a control character");
}

TEST(DesktopEntry, NamesTheSchemeAndTheProgram) {
  auto text = desktop_entry_text("/opt/my zof/zof", "zof", "zof");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=zof\n"
            "Comment=Send a file or folder straight to another computer\n"
            "Exec=\"/opt/my zof/zof\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/zof;\n");
}

}  // namespace
}  // namespace zof::shell
