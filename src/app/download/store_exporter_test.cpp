/*
 * Exercises StoreExporter against a real store in a temporary directory, driving each task to its
 * end on a Runtime. One test covers the plain export, its progress count and its refusal of an
 * existing target; the other follows a blob from hard link through rename and adoption to a later
 * copy. Both compare the written files with the original random bytes.
 */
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
  // Progress is a running total rather than a step size, so the last call must report all 300000
  // bytes.
  EXPECT_EQ(last, data.size());
  auto again = run(dir / "out");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().to_string().find("already exists"), std::string::npos);
  EXPECT_EQ(store::testing::read_file(dir / "out"), data);
}

TEST(StoreExporter, LinksTheStoresFileAndHandsItOver) {
  TempDir dir;
  auto s = *store::Store::open(dir / "s");
  const Bytes data = store::testing::random_bytes(300000, 2);
  auto tag = s->add_bytes(data);
  ASSERT_TRUE(tag.ok());
  StoreExporter exporter(s);
  Runtime rt(1);
  std::filesystem::create_directories(dir / "save");
  auto linked = testkit::run(rt, exporter.export_blob_linked(tag->hash().bytes, dir / "save" / "staged", {}));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  // Linked is expected because the store and the save folder sit in one temporary directory, hence
  // on one file system.
  EXPECT_EQ(*linked, ExportEnd::Linked);
  std::filesystem::rename(dir / "save" / "staged", dir / "save" / "final");
  // Adoption comes after the rename because the store keeps a reference to the path it is given
  // here.
  auto adopted = testkit::run(rt, exporter.adopt_export(tag->hash().bytes, dir / "save" / "final"));
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
  EXPECT_TRUE(s->info(tag->hash()).reference);
  EXPECT_EQ(store::testing::read_file(dir / "save" / "final"), data);
  // Now the user's file: a second export is a copy of it.
  auto again = testkit::run(rt, exporter.export_blob_linked(tag->hash().bytes, dir / "save" / "second", {}));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, ExportEnd::Completed);
  EXPECT_EQ(store::testing::read_file(dir / "save" / "second"), data);
}

}  // namespace
}  // namespace zof::app
