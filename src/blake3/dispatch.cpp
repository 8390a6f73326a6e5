/*
 * Detects once which kernels the CPU can run and keeps an atomic pointer to the one in use. The
 * first call to kernel() or use_kernel() triggers detection and the initial choice; later calls
 * just load or replace the pointer, so a switch affects the whole process.
 */
#include "blake3/dispatch.hpp"

#include <atomic>
#include <cstdlib>

#include "blake3/blake3.hpp"

namespace zof::blake3::detail {
namespace {

std::vector<Kernel> detect() {
  std::vector<Kernel> kernels{{"portable", 1, hash_many_portable}};
#if ZOF_BLAKE3_X86
  // __builtin_cpu_supports also checks that the operating system saves the
  // wider registers (XGETBV), not only the CPUID bits.
  __builtin_cpu_init();
  // Each missing feature ends the search, so the list runs from narrowest to widest and back() is
  // the widest.
  if (!__builtin_cpu_supports("sse4.1")) return kernels;
  kernels.push_back({"sse41", 4, hash_many_sse41});
  if (!__builtin_cpu_supports("avx2")) return kernels;
  kernels.push_back({"avx2", 8, hash_many_avx2});
  if (!__builtin_cpu_supports("avx512f")) return kernels;
  kernels.push_back({"avx512", 16, hash_many_avx512});
#endif
  return kernels;
}

const std::vector<Kernel>& kernels() {
  // Never changed after construction, so pointers to its elements stay valid for active().
  static const std::vector<Kernel> all = detect();
  return all;
}

const Kernel* initial_choice() {
  const auto& all = kernels();
  const Kernel* best = &all.back();
  if (const char* cap = std::getenv("ZOF_BLAKE3_KERNEL")) {
    // An unknown or unsupported name matches nothing and leaves the widest kernel selected.
    for (const auto& k : all) {
      if (k.name == cap) best = &k;
    }
  }
  return best;
}

std::atomic<const Kernel*>& active() {
  static std::atomic<const Kernel*> choice{initial_choice()};
  return choice;
}

}  // namespace

const Kernel& kernel() { return *active().load(std::memory_order_relaxed); }

std::vector<Kernel> available_kernels() { return kernels(); }

bool use_kernel(std::string_view name) {
  for (const auto& k : kernels()) {
    if (k.name == name) {
      active().store(&k, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace zof::blake3::detail

namespace zof::blake3 {
std::string_view kernel_name() { return detail::kernel().name; }
}  // namespace zof::blake3
