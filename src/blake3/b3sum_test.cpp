// Our hash against Debian's b3sum on the same bytes, for sizes around every
// chunk and chunk-group boundary and a few hundred random sizes up to 64 MiB.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blake3/blake3.hpp"

namespace zof::blake3 {
namespace {

constexpr std::size_t kMaxSize = 64 << 20;

const Bytes& shared_data() {
  static const Bytes data = [] {
    Bytes b(kMaxSize);
    std::mt19937_64 rng(0x5EED);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return data;
}

bool have_b3sum() { return std::system("command -v b3sum >/dev/null 2>&1") == 0; }

// Writes the prefix of shared_data() of each size to a file (in memory-backed
// /dev/shm when there is one) and runs b3sum over a batch of files at a
// time; returns the hex hashes in order, or fewer if anything failed.
std::vector<std::string> b3sum_hashes(const std::vector<std::size_t>& sizes) {
  char shm_template[] = "/dev/shm/zof-b3sum-XXXXXX";
  char tmp_template[] = "/tmp/zof-b3sum-XXXXXX";
  const char* dir = mkdtemp(shm_template);
  if (dir == nullptr) dir = mkdtemp(tmp_template);
  if (dir == nullptr) return {};
  const std::string base = dir;
  std::vector<std::string> hashes;
  std::size_t next = 0;
  while (next < sizes.size()) {
    // Batches of at most 256 MiB of files.
    std::vector<std::string> files;
    std::size_t bytes = 0;
    std::string cmd = "b3sum --no-mmap";
    for (; next < sizes.size() && (files.empty() || bytes + sizes[next] <= (256u << 20)); ++next) {
      files.push_back(base + "/" + std::to_string(next));
      std::ofstream(files.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(shared_data().data()),
                 static_cast<std::streamsize>(sizes[next]));
      bytes += sizes[next];
      cmd += " " + files.back();
    }
    const std::string out_path = base + "/out";
    const bool ran = std::system((cmd + " > " + out_path).c_str()) == 0;
    std::ifstream in(out_path);
    for (std::string line; ran && std::getline(in, line);) hashes.push_back(line.substr(0, 64));
    for (const auto& f : files) std::remove(f.c_str());
    std::remove(out_path.c_str());
    if (!ran) break;
  }
  rmdir(dir);
  return hashes;
}

void expect_same_as_b3sum(const std::vector<std::size_t>& sizes) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (apt package b3sum)";
  const auto expected = b3sum_hashes(sizes);
  ASSERT_EQ(expected.size(), sizes.size()) << "b3sum failed";
  const Bytes& data = shared_data();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ByteSpan input(data.data(), sizes[i]);
    EXPECT_EQ(hash(input).to_hex(), expected[i]) << sizes[i] << " bytes";
    if (sizes[i] > (2 << 20)) {
      EXPECT_EQ(hash_parallel(input).to_hex(), expected[i]) << sizes[i] << " bytes, threads";
    }
  }
}

TEST(B3sum, SizesAroundChunkAndGroupBoundaries) {
  std::vector<std::size_t> sizes = {0,     1,     63,    64,    65,    1023,  1024,
                                    1025,  2047,  2048,  2049,  16383, 16384, 16385,
                                    32767, 32768, 32769, 49153, 65536, 65537};
  for (std::size_t s : {std::size_t{1} << 20, std::size_t{1} << 24}) {
    sizes.insert(sizes.end(), {s - 1, s, s + 1});
  }
  expect_same_as_b3sum(sizes);
}

TEST(B3sum, RandomSizesUpTo64MiB) {
  // Log-uniform sizes, so that every scale gets its share: most below 1 MiB
  // (where the tree changes shape most often), a few up to 64 MiB (which
  // dominate the running time).
  std::mt19937_64 rng(2024);
  std::vector<std::size_t> sizes;
  auto draw = [&](double lo, double hi, int count) {
    std::uniform_real_distribution<double> exponent(lo, hi);
    for (int i = 0; i < count; ++i) {
      sizes.push_back(std::min(static_cast<std::size_t>(std::exp2(exponent(rng))), kMaxSize));
    }
  };
  draw(0.0, 20.0, 280);
  draw(20.0, 26.0, 20);
  expect_same_as_b3sum(sizes);
}

}  // namespace
}  // namespace zof::blake3
