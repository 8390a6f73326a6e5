/*
 * Pins the size text, the needed-byte sums and the folder walk of the free-space checks. The
 * FreeSpaceDirs fixture gives its tests a fresh temporary root, so paths below it are missing
 * until a test creates them. check_free_space runs against lambda readers with fixed answers,
 * which makes its messages exact. The last test asks the real file system and so expects no
 * particular number.
 */
#include "app/download/free_space.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace zof::app {
namespace {

namespace fs = std::filesystem;

TEST(FormatSize, UnitsAndOneDecimal) {
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // just below 1 MB, rounded, still in KB
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5ull * 1073741824 + 107374183, "5.1 GB"},
      {kU64Max, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(SpaceNeeded, SaveFolderAndCache) {
  EXPECT_EQ(save_space_needed(1000), 2000u);
  // kU64Max / 2 + 1 is 2^63, and twice that is one past the largest value.
  EXPECT_EQ(save_space_needed(kU64Max / 2 + 1), kU64Max);  // saturates
  // (total - cached, never below 0) + total / 16
  EXPECT_EQ(cache_space_needed(1600, 0), 1700u);
  EXPECT_EQ(cache_space_needed(1600, 600), 1100u);
  EXPECT_EQ(cache_space_needed(1600, 5000), 100u);
  // Without saturation this sum would wrap round to about a sixteenth of kU64Max, far less than is
  // needed.
  EXPECT_EQ(cache_space_needed(kU64Max, 0), kU64Max);
}

class FreeSpaceDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zof-space-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl itself, so root_ is taken from tmpl
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FreeSpaceDirs, NearestExistingWalksUp) {
  fs::create_directories(root_ / "a");
  EXPECT_EQ(nearest_existing(root_ / "a"), root_ / "a");
  EXPECT_EQ(nearest_existing(root_ / "a" / "b" / "c"), root_ / "a");
  EXPECT_EQ(nearest_existing(root_ / "x" / "y"), root_);
  EXPECT_EQ(nearest_existing("zof-no-such-dir/below"), fs::path("."));
}

TEST_F(FreeSpaceDirs, ChecksTheNearestExistingFolder) {
  fs::path asked;
  FreeSpaceReader reader = [&](const fs::path& p) -> Result<std::uint64_t> {
    asked = p;
    return std::uint64_t{1024};
  };
  fs::path save = root_ / "new" / "folder";
  // Exactly as many free bytes as needed is enough.
  EXPECT_TRUE(check_free_space(SpacePlace::SaveFolder, save, 1024, reader).ok());
  // Neither "new" nor "folder" exists, so the reader is asked about root_, while the message below
  // still names the path requested.
  EXPECT_EQ(asked, root_);

  Status short_save = check_free_space(SpacePlace::SaveFolder, save, 2 * 1048576, reader);
  ASSERT_FALSE(short_save.ok());
  EXPECT_EQ(short_save.error().to_string(), "Not enough free space in the save folder (" + save.string() +
                                                "): need about 2.0 MB, only 1.0 KB available.");

  // One byte short: 1025 needed against 1024 free, and both round to "1.0 KB" in the text.
  Status short_cache = check_free_space(SpacePlace::Cache, root_, 1025, reader);
  ASSERT_FALSE(short_cache.ok());
  EXPECT_EQ(short_cache.error().to_string(), "Not enough free space in the download cache (" + root_.string() +
                                                 "): need about 1.0 KB, only 1.0 KB available.");

  FreeSpaceReader broken = [](const fs::path&) -> Result<std::uint64_t> { return Error("Input/output error"); };
  Status unreadable = check_free_space(SpacePlace::Cache, root_, 1, broken);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string(), "cannot read free disk space: Input/output error");
}

TEST_F(FreeSpaceDirs, SystemReaderReportsRealSpace) {
  auto free = system_free_space(root_);
  ASSERT_TRUE(free.ok()) << free.error().to_string();
  EXPECT_GT(*free, 0u);
  // Asking about a missing path is an error, which is why check_free_space goes through
  // nearest_existing first.
  auto missing = system_free_space(root_ / "missing");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace zof::app
