// Every SIMD kernel this CPU can run must agree with the portable one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "blake3/blake3.hpp"
#include "blake3/dispatch.hpp"

namespace zof::blake3 {
namespace {

using detail::Kernel;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Runs each test below once per kernel in available_kernels(), the portable one included.
class KernelTest : public ::testing::TestWithParam<Kernel> {};

TEST_P(KernelTest, HashManyMatchesPortable) {
  const Kernel& k = GetParam();
  std::mt19937_64 rng(99);
  // Some values sit just under 2^32: starting at 0xFFFFFFFC with increment set, input 4 is the
  // first to need a carry into the counter's high word, in the middle of a wide pass.
  const std::uint64_t counters[] = {0, 1, 5, 0xFFFFFFFFULL - 3, 0xFFFFFFFFULL, 1ULL << 40,
                                    0x123456789ULL};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t num_inputs = 1 + rng() % 40;  // full passes and every remainder
    // Every third trial uses 16 blocks, a whole chunk; the others take 1 to 17. With a single
    // block, flags_start and flags_end both apply to it.
    const std::size_t blocks = trial % 3 == 0 ? 16 : 1 + rng() % 17;
    const std::uint64_t counter = counters[rng() % std::size(counters)];
    const bool increment = rng() % 2 == 0;
    // Four random bits cover every combination of the chunk, parent and root flags.
    const auto flags = static_cast<std::uint8_t>(rng() % 16);
    const auto flags_start = static_cast<std::uint8_t>(rng() % 16);
    const auto flags_end = static_cast<std::uint8_t>(rng() % 16);
    std::uint32_t key[8];
    for (auto& w : key) w = static_cast<std::uint32_t>(rng());
    // Inputs at unrelated, unaligned addresses.
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<const std::uint8_t*> inputs;
    for (std::size_t i = 0; i < num_inputs; ++i) {
      const std::size_t skew = rng() % 7;
      storage.push_back(random_bytes(blocks * 64 + skew, rng));
      // The pointer survives later growth of storage, because moving a vector keeps its heap
      // buffer.
      inputs.push_back(storage.back().data() + skew);
    }
    std::vector<std::uint8_t> want(32 * num_inputs), got(32 * num_inputs);
    detail::hash_many_portable(inputs.data(), num_inputs, blocks, key, counter, increment, flags,
                               flags_start, flags_end, want.data());
    k.hash_many(inputs.data(), num_inputs, blocks, key, counter, increment, flags, flags_start,
                flags_end, got.data());
    ASSERT_EQ(got, want) << k.name << ": trial " << trial << ", " << num_inputs << " inputs, "
                         << blocks << " blocks, counter " << counter;
  }
}

TEST_P(KernelTest, WholeHashesMatchPortable) {
  const Kernel& k = GetParam();
  std::mt19937_64 rng(5);
  const std::size_t sizes[] = {0, 1, 1024, 1025, 16384, 16385, 100000, 1 << 20, (1 << 20) + 4095};
  for (std::size_t size : sizes) {
    const auto data = random_bytes(size, rng);
    // The reference is computed under the portable kernel before switching to k; the choice is
    // global, so the order matters.
    ASSERT_TRUE(detail::use_kernel("portable"));
    const Hash want = hash(data);
    ASSERT_TRUE(detail::use_kernel(k.name));
    EXPECT_EQ(hash(data), want) << k.name << " " << size;
    EXPECT_EQ(hash_parallel(data, 2), want) << k.name << " " << size;
  }
  // Leaves the widest kernel selected, so that tests run later in this process do not inherit k.
  detail::use_kernel(detail::available_kernels().back().name);
}

// The kernel name becomes the test's suffix, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Available, KernelTest, ::testing::ValuesIn(detail::available_kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kernels, WidestIsChosenAndPortableAlwaysThere) {
  const auto all = detail::available_kernels();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().name, "portable");
  // With the variable set, the initial choice may be a narrower kernel, so the comparison is
  // skipped.
  if (std::getenv("ZOF_BLAKE3_KERNEL") == nullptr) {
    EXPECT_EQ(kernel_name(), all.back().name);
  }
  EXPECT_FALSE(detail::use_kernel("no-such-kernel"));
}

}  // namespace
}  // namespace zof::blake3
