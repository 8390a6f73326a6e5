/*
 * Pins the origin test, the asset path and the policy text with literal values, so a change to any
 * of them has to be made here as well.
 */
#include "shell/content_policy.hpp"

#include <gtest/gtest.h>

namespace zof::shell {
namespace {

TEST(ContentPolicy, OnlyTheBuiltInOriginIsOurs) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"zofapp://app", true},
      {"zofapp://app/", true},
      {"zofapp://app/index.html", true},
      {"ZOFAPP://app/index.html", true},
      {"zofapp://app?x", true},
      {"zofapp://app#y", true},
      {"zofapp://app.evil/index.html", false},
      {"zofapp://application/", false},
      {"zofapp://app:80/", false},
      {"zofapp://user@app/", false},
      {"zofapp://APP/", false},
      {"zof://receive?ticket=x", false},
      {"http://app/", false},
      {"https://zofapp.example/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
      {"zofapp:/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_builtin_uri(c.uri), c.ours) << c.uri;
}

TEST(ContentPolicy, AssetPathDropsOriginQueryAndFragment) {
  EXPECT_EQ(asset_path_of("zofapp://app"), "");
  EXPECT_EQ(asset_path_of("zofapp://app/"), "");
  EXPECT_EQ(asset_path_of("zofapp://app/index.html"), "index.html");
  EXPECT_EQ(asset_path_of("zofapp://app/assets/zof.js?v=1#x"), "assets/zof.js");
  // All leading slashes go, not just one, so a doubled slash still names the same asset.
  EXPECT_EQ(asset_path_of("zofapp://app//assets/zof.css"), "assets/zof.css");
}

TEST(ContentPolicy, PolicyIsTheStrictOne) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

}  // namespace
}  // namespace zof::shell
