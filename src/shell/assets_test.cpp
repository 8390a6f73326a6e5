// The table the build embedded: every file unpacks to its recorded size, the
// start page is there with its type, and unknown names are refused.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

namespace zof::shell {
namespace {

TEST(Assets, EveryEmbeddedFileUnpacks) {
  ASSERT_FALSE(embedded_assets().empty());
  for (const EmbeddedAsset& a : embedded_assets()) {
    auto asset = load_asset(a.path);
    ASSERT_TRUE(asset.ok()) << a.path << ": " << asset.error().to_string();
    EXPECT_EQ(asset->bytes.size(), a.raw_size) << a.path;
    EXPECT_LT(a.size, a.raw_size + 64) << a.path;
  }
}

TEST(Assets, StartPageIsHtmlAndLoadsItsScriptAsAModule) {
  for (std::string_view name : {"", "/", "index.html"}) {
    auto page = load_asset(name);
    ASSERT_TRUE(page.ok()) << name;
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    EXPECT_NE(page->bytes.find("<div id=\"root\">"), std::string::npos);
    EXPECT_NE(page->bytes.find("type=\"module\""), std::string::npos);
  }
}

TEST(Assets, UnknownOrEscapingNamesAreRefused) {
  for (std::string_view name : {"nope.html", "../index.html", "assets/../index.html", "INDEX.HTML"}) {
    auto asset = load_asset(name);
    ASSERT_FALSE(asset.ok()) << name;
    EXPECT_EQ(asset.error().to_string(), "no built-in file " + std::string(name));
  }
}

}  // namespace
}  // namespace zof::shell
