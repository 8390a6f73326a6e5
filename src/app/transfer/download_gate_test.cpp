/*
 * Takes the permit, is refused a second, moves the first and releases it, showing that the gate
 * stays taken until the permit object still holding it is destroyed.
 */
#include "app/transfer/download_gate.hpp"

#include <gtest/gtest.h>

namespace zof::app {
namespace {

TEST(DownloadGate, OnePermitOnlyTriedAndReleasedWithThePermit) {
  DownloadGate gate;
  auto first = gate.try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_take().has_value());
  auto moved = std::move(*first);
  first.reset();  // the moved-from permit releases nothing
  EXPECT_TRUE(gate.is_taken());
  { auto gone = std::move(moved); }
  EXPECT_FALSE(gate.is_taken());
  EXPECT_TRUE(gate.try_take().has_value());
}

}  // namespace
}  // namespace zof::app
