// Fuzz target: varint reading never crashes and accepts only canonical encodings.
#include <cstdlib>

#include "base/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zof::ByteReader reader({data, size});
  while (!reader.empty()) {
    size_t start = reader.position();
    auto v = reader.varint();
    if (!v.ok()) break;
    zof::Bytes again;
    zof::append_varint(again, *v);
    if (again.size() != reader.position() - start) std::abort();
    if (!std::equal(again.begin(), again.end(), data + start)) std::abort();
  }
  return 0;
}
