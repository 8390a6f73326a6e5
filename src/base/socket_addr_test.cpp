/*
 * Runs a table of address texts through SocketAddr::parse() and compares the three kind tests with
 * the expected flags, so parsing and classification are checked together.
 */
#include "base/socket_addr.hpp"

#include <gtest/gtest.h>

namespace zof {
namespace {

TEST(SocketAddr, KindsOfAddressThatDoNotTravel) {
  const struct {
    const char* text;
    bool unspecified, loopback, link_local;
  } cases[] = {
      {"0.0.0.0:1", true, false, false},
      {"[::]:1", true, false, false},
      {"127.0.0.1:7823", false, true, false},
      {"127.255.0.9:1", false, true, false},
      {"[::1]:7823", false, true, false},
      {"[::ffff:127.0.0.1]:1", false, true, false},
      {"169.254.10.20:1", false, false, true},
      {"[fe80::1]:1", false, false, true},
      {"[febf::1]:1", false, false, true},
      {"[fec0::1]:1", false, false, false},
      {"10.77.0.1:7823", false, false, false},
      {"128.0.0.1:1", false, false, false},
      {"[2001:db8::1]:1", false, false, false},
      {"[::2]:1", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    // The lines below read the parsed value, so a failed parse has to end the test here.
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(a->is_unspecified(), c.unspecified) << c.text;
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(a->is_link_local(), c.link_local) << c.text;
  }
}

}  // namespace
}  // namespace zof
