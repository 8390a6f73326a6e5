// The render-node check on folders laid out as /dev/dri can be.
#include "shell/render_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zof::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, in which lay_out builds one subfolder per case, so no
// case sees another's entries.
class RenderPolicy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // A folder named `name` holding `entries`: "x/" a folder, "x->target" a
  // symbolic link, anything else a file.
  fs::path lay_out(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path dir = tmp_ / name;
    fs::create_directory(dir);
    // Entries are made in list order, so a folder such as "nodes/" has to come before "nodes/dev",
    // whose file could not be created without it.
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        fs::create_directory(dir / entry.substr(0, entry.size() - 1));
      } else if (auto arrow = entry.find("->"); arrow != std::string::npos) {
        // The text after the arrow is stored unchecked, so the target may be missing. A relative
        // one is resolved from the link's own folder: "renderD128->nodes/dev" leads to
        // dir/nodes/dev.
        fs::create_symlink(entry.substr(arrow + 2), dir / entry.substr(0, arrow));
      } else {
        std::ofstream(dir / entry).put('\0');
      }
    }
    return dir;
  }

  testkit::TempDir tmp_{"zof-render-policy"};
};

TEST_F(RenderPolicy, NoFolderHoldsNoRenderNode) {
  EXPECT_FALSE(has_usable_render_node(tmp_ / "missing"));
}

TEST_F(RenderPolicy, OnlyAnOpenableRenderNodeCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool usable;
  };
  // Ordinary files take the place of device nodes, so these cases pin down the name and whether it
  // opens, not the file type.
  const Case cases[] = {
      {"empty", {}, false},
      {"card-only", {"card0"}, false},
      {"render-node", {"renderD128"}, true},
      {"as-on-a-desktop", {"by-path/", "card0", "card1", "renderD129"}, true},
      {"look-alikes", {"renderD", "renderDx", "renderD12a", "render128", "controlD64"}, false},
      {"link-to-nothing", {"renderD128->missing-device"}, false},
      {"link-to-a-node", {"nodes/", "nodes/dev", "renderD128->nodes/dev"}, true},
  };
  for (const Case& c : cases) {
    const fs::path dir = lay_out(c.name, c.entries);
    EXPECT_EQ(has_usable_render_node(dir), c.usable) << c.name;
  }
}

TEST(RenderPolicyOverride, WebKitsForceVariableReadAsWebKitReadsIt) {
  struct Case {
    const char* value;
    bool forced;
  };
  // Unset and exactly "0" leave it off; an empty value and "00" count as set.
  const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"00", true}, {"yes", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(forces_compositing(c.value), c.forced) << (c.value != nullptr ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace zof::shell
