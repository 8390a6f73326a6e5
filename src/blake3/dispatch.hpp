// Internal to the blake3 library: which hash-many kernel runs, chosen once
// from the CPU's features. ZOF_BLAKE3_KERNEL=portable|sse41|avx2|avx512 in
// the environment caps the choice (for comparisons and for testing the
// narrower kernels on a wide machine).
#pragma once

#include <string_view>
#include <vector>

#include "blake3/kernel.hpp"

namespace zof::blake3::detail {

struct Kernel {
  std::string_view name;
  std::size_t degree;  // inputs per pass
  HashManyFn hash_many;
};

// The kernel in use.
const Kernel& kernel();
// Every kernel this CPU can run, narrowest first (portable is always there).
std::vector<Kernel> available_kernels();
// Makes the named kernel the one in use; false if this CPU cannot run it.
bool use_kernel(std::string_view name);

}  // namespace zof::blake3::detail
