#include "app/download/store_exporter.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace zof::app {
namespace {

using testkit::TempDir;

TEST(StoreExporter, WritesANewFileAndNeverReplaces) {
  TempDir dir;
  auto s = *store::Store::open(dir / "s");
  const Bytes data = store::testing::random_bytes(300000, 1);
  auto tag = s->add_bytes(data);
  ASSERT_TRUE(tag.ok());
  StoreExporter exporter(s);
  Runtime rt(1);
  std::uint64_t last = 0;
  auto run = [&](const std::filesystem::path& target) {
    return testkit::run(rt, exporter.export_blob(tag->hash().bytes, target, [&](std::uint64_t n) { last = n; }));
  };
  auto done = run(dir / "out");
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(*done, ExportEnd::Completed);
  EXPECT_EQ(store::testing::read_file(dir / "out"), data);
  EXPECT_EQ(last, data.size());
  auto again = run(dir / "out");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().to_string().find("already exists"), std::string::npos);
  EXPECT_EQ(store::testing::read_file(dir / "out"), data);
}

}  // namespace
}  // namespace zof::app
