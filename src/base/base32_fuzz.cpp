// Fuzz target: base32 decoding never crashes and re-encodes what it accepts.
#include <cstdlib>

#include "base/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = zof::base32_decode(text);
  if (decoded.ok()) {
    std::string again = zof::base32_encode(*decoded);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (again != lower) std::abort();
  }
  return 0;
}
