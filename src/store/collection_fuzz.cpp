// The collection reader on hostile names blobs and root sequences.
#include <cstddef>
#include <cstdint>

#include "store/collection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zof;
  using namespace zof::store;
  const ByteSpan in(data, size);
  CollectionLimits limits;
  limits.max_entries = 10000;
  limits.max_name_len = 300;
  auto names = decode_names(in, limits);
  if (names.ok()) {
    // What decodes encodes back to the same bytes (the form is canonical).
    const Bytes again = encode_names(*names);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    if (names->size() > limits.max_entries) __builtin_trap();
    for (const auto& n : *names) {
      if (n.size() > limits.max_name_len) __builtin_trap();
    }
  }
  auto seq = decode_hash_seq(in, 1000);
  if (seq.ok() && seq->size() * 32 != size) __builtin_trap();
  return 0;
}
