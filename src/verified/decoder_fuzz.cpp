// Fuzz target: arbitrary bytes fed to a decoder that expects a fixed blob
// must never crash and must never hand on anything but that blob's own
// data, parents and size.
//
// Input: [request selector] [piece length] [stream...]; the stream is fed in
// pieces of that length.
#include <cstdlib>
#include <cstring>

#include "verified/outboard.hpp"
#include "verified/stream.hpp"
#include "verified/test_support.hpp"

namespace {

using namespace zof;
using namespace zof::verified;

struct Fixture {
  // 4 groups, the last short; a full response fits the fuzzer's 64 KiB inputs.
  Bytes data = testing::random_bytes(3 * kGroupLen + 500, 42);
  Outboard outboard = compute_outboard(data);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

const ChunkRanges kRequests[] = {ChunkRanges::all(),       ChunkRanges::single(1),
                                 ChunkRanges::range(1, 3), ChunkRanges::from(3),
                                 ChunkRanges::from(10),    ChunkRanges::range(0, 1) | ChunkRanges::from(2)};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const Fixture& f = fixture();
  const ChunkRanges& requested = kRequests[input[0] % std::size(kRequests)];
  const std::size_t piece = 1 + input[1] * 97u;
  ByteSpan stream(input + 2, size - 2);

  Decoder dec(f.outboard.root, requested);
  ItemSink sink = [&](const Item& item) -> Status {
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      check(leaf->offset == leaf->group * kGroupLen);
      check(leaf->offset + leaf->data.size() <= f.data.size());
      check(leaf->data.size() == group_len(f.data.size(), leaf->group));
      check(std::memcmp(leaf->data.data(), f.data.data() + leaf->offset, leaf->data.size()) == 0);
    } else if (const auto* parent = std::get_if<ParentItem>(&item)) {
      check(parent->node.index < f.outboard.data.size() / kPairLen);
      const std::uint8_t* pair = f.outboard.data.data() + parent->node.index * kPairLen;
      check(std::memcmp(parent->left.data(), pair, 32) == 0);
      check(std::memcmp(parent->right.data(), pair + 32, 32) == 0);
    } else {
      check(std::get<SizeItem>(item).size == f.data.size());
    }
    return ok();
  };
  bool failed = false;
  for (std::size_t pos = 0; pos < stream.size() && !failed; pos += piece) {
    failed = !dec.feed(stream.subspan(pos, std::min(piece, stream.size() - pos)), sink).ok();
  }
  if (!failed && dec.finish().ok() && dec.size_proven()) check(*dec.stated_size() == f.data.size());
  return 0;
}
