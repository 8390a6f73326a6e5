/*
 * Builds blobs of pseudo-random bytes with their outboards, encodes responses to group requests,
 * and feeds them to a Decoder intact, flipped, cut, extended or forged. decode() is the shared
 * oracle: it compares the items handed on with the true blob as they arrive, so a test that
 * expects a failure also checks that nothing wrong came out before it. The generators have fixed
 * seeds and are passed by reference, so a failure repeats on the next run, but an added draw
 * shifts the later ones in that test.
 */
#include "verified/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "verified/outboard.hpp"
#include "verified/test_support.hpp"

namespace zof::verified {
namespace {

using blake3::Hash;
using testing::random_bytes;

struct Blob {
  Bytes data;
  Outboard outboard;
  std::map<std::uint64_t, Node> nodes;  // by number

  // The size is mixed into the seed: a 3000-byte blob draws from seed 3001 by default, so blobs of
  // different sizes are not prefixes of one another.
  explicit Blob(std::uint64_t size, std::uint64_t seed = 1) : data(random_bytes(size, seed + size)) {
    outboard = compute_outboard(data);
    for_each_node(size, [&](const Node& n) { nodes[n.index] = n; });
  }
  std::uint64_t size() const { return data.size(); }
};

// What came out of one decoder run. After a failed feed() the vectors keep what was handed on
// before the error, and `proven` stays false because it is read only after finish().
struct Decoded {
  Status status;
  std::vector<std::uint64_t> groups;
  std::vector<std::uint64_t> parents;  // numbers, in order
  std::vector<std::uint64_t> sizes;    // SizeItems
  bool proven = false;
};

// Decodes `stream` fed in random pieces, checking every item handed on
// against the true blob: nothing wrong may ever come out, whatever the
// stream holds.
Decoded decode(const Blob& blob, ByteSpan stream, const ChunkRanges& requested, std::mt19937_64& rng,
               std::optional<std::uint64_t> known_size = {}) {
  Decoded out;
  Decoder dec(blob.outboard.root, requested, known_size);
  // EXPECT_ does not leave the lambda, so the checks must guard their own reads after a mismatch.
  // The sink returns ok() even then, which leaves the verdict on the stream to the decoder.
  ItemSink sink = [&](const Item& item) -> Status {
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      EXPECT_EQ(leaf->offset, leaf->group * kGroupLen);
      EXPECT_EQ(leaf->data.size(), group_len(blob.size(), leaf->group)) << "group " << leaf->group;
      // The bound keeps memcmp inside the blob when the length check above has already failed.
      if (!leaf->data.empty() && leaf->offset + leaf->data.size() <= blob.size()) {
        EXPECT_EQ(0, std::memcmp(leaf->data.data(), blob.data.data() + leaf->offset, leaf->data.size()))
            << "wrong data handed on for group " << leaf->group;
      }
      out.groups.push_back(leaf->group);
    } else if (const auto* parent = std::get_if<ParentItem>(&item)) {
      auto real = blob.nodes.find(parent->node.index);
      EXPECT_NE(real, blob.nodes.end()) << "no parent " << parent->node.index;
      if (real != blob.nodes.end()) {
        EXPECT_EQ(parent->node.start, real->second.start);
        EXPECT_EQ(parent->node.mid, real->second.mid);
        // Parent 3, for example, has its left value at outboard bytes 192 to 223 and its right
        // value at 224 to 255.
        const std::uint8_t* pair = blob.outboard.data.data() + parent->node.index * kPairLen;
        EXPECT_EQ(0, std::memcmp(parent->left.data(), pair, 32));
        EXPECT_EQ(0, std::memcmp(parent->right.data(), pair + 32, 32));
      }
      out.parents.push_back(parent->node.index);
    } else {
      EXPECT_EQ(std::get<SizeItem>(item).size, blob.size()) << "wrong size handed on";
      out.sizes.push_back(std::get<SizeItem>(item).size);
    }
    return ok();
  };
  std::size_t pos = 0;
  while (pos < stream.size()) {
    // About one piece in four is at most 70 bytes, to split the size prefix and the 64-byte pairs;
    // the others reach 40000, enough to span two groups. A piece may also be empty.
    const std::size_t max = rng() % 4 == 0 ? 70 : 40000;
    const std::size_t piece = std::min<std::size_t>(rng() % (max + 1), stream.size() - pos);
    out.status = dec.feed(stream.subspan(pos, piece), sink);
    pos += piece;
    if (!out.status.ok()) return out;
  }
  // A stream that merely stops early may give feed() nothing to reject, so the missing rest has to
  // show here. An empty stream is judged by this call alone.
  out.status = dec.finish();
  out.proven = dec.size_proven();
  return out;
}

// The groups and parents a response must carry, in order.
void expected_items(std::uint64_t size, const ChunkRanges& requested, std::vector<std::uint64_t>& groups,
                    std::vector<std::uint64_t>& parents) {
  // The ranges must be made effective first: for a request past the end TreeWalk would yield no
  // steps, while the response carries the last group.
  TreeWalk walk(size, effective_ranges(size, requested));
  while (auto step = walk.next()) {
    if (step->is_leaf) {
      groups.push_back(step->group);
    } else {
      parents.push_back(step->node.index);
    }
  }
}

// `n` must be at least 1, as group_count() ensures, or the modulo for a single group divides by
// zero. Draws 3 to 5 share the default, so about half the requests are unions of one to four
// ranges.
ChunkRanges random_request(std::uint64_t n, std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return ChunkRanges::all();
    case 1:
      return ChunkRanges::from(n + rng() % 3);  // past the end
    case 2:
      return ChunkRanges::single(rng() % n);
    default: {
      ChunkRanges r;
      for (int i = 0, k = 1 + static_cast<int>(rng() % 4); i < k; ++i) {
        // For n = 10, `a` is 0 to 10 and the length 1 to 4, so ranges may overlap, run past the
        // end or start at n.
        const std::uint64_t a = rng() % (n + 1);
        r |= ChunkRanges::range(a, a + 1 + rng() % (n / 3 + 1));
      }
      return r;
    }
  }
}

Bytes encode_in_pieces(const Blob& blob, const ChunkRanges& requested, std::mt19937_64& rng) {
  Encoder enc(blob.size(), requested, memory_reader(blob.data), memory_reader(blob.outboard.data));
  Bytes out;
  while (true) {
    // At least one byte, so that a count of 0 from next() can be read as the end of the stream.
    Bytes piece(1 + rng() % 30000);
    auto n = enc.next(piece);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_TRUE(enc.done());
  return out;
}

TEST(VerifiedStream, RoundTripsRandomRequests) {
  std::mt19937_64 rng(7);
  // The fixed sizes sit where the tree changes shape: the empty blob, both sides of the first
  // group boundary, and even and uneven trees. At 65 groups and one byte, the root splits 66
  // groups into 64 and 2.
  std::vector<std::uint64_t> sizes = {0, 1, kGroupLen - 1, kGroupLen, kGroupLen + 1, 2 * kGroupLen,
                                      7 * kGroupLen + 999, 64 * kGroupLen, 65 * kGroupLen + 1};
  for (int i = 0; i < 25; ++i) sizes.push_back(rng() % (150 * kGroupLen));
  for (std::uint64_t size : sizes) {
    const Blob blob(size);
    const std::uint64_t n = group_count(size);
    for (int r = 0; r < 6; ++r) {
      const ChunkRanges requested = random_request(n, rng);
      SCOPED_TRACE(std::to_string(size) + " bytes, request " + requested.to_string());
      const auto whole = encode(blob.data, blob.outboard.data, requested);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(whole->size(), encoded_size(size, requested));
      EXPECT_TRUE(encode_in_pieces(blob, requested, rng) == *whole);

      const Decoded d = decode(blob, *whole, requested, rng);
      ASSERT_TRUE(d.status.ok()) << d.status.error().to_string();
      std::vector<std::uint64_t> groups, parents;
      expected_items(size, requested, groups, parents);
      EXPECT_EQ(d.groups, groups);
      EXPECT_EQ(d.parents, parents);
      // Carrying the last group is what proves the size. Without it the decoder must still finish
      // ok, but hand on no SizeItem.
      const bool has_last = effective_ranges(size, requested).contains(n - 1);
      EXPECT_EQ(d.proven, has_last);
      EXPECT_EQ(d.sizes.size(), has_last ? 1u : 0u);

      // With the size already known it is proven from the start.
      const Decoded k = decode(blob, *whole, requested, rng, size);
      ASSERT_TRUE(k.status.ok());
      EXPECT_TRUE(k.proven);
      EXPECT_EQ(k.sizes.size(), 1u);
    }
  }
}

TEST(VerifiedStream, EverySampledBitFlipIsCaught) {
  struct Case {
    std::uint64_t size;
    ChunkRanges requested;
  } cases[] = {
      {5 * kGroupLen + 100, ChunkRanges::all()},
      {40 * kGroupLen, ChunkRanges::range(3, 9) | ChunkRanges::from(30)},
      {40 * kGroupLen + 1, ChunkRanges::range(3, 9)},  // the size stays unproven
      {kGroupLen - 10, ChunkRanges::all()},
      {2 * kGroupLen, ChunkRanges::single(0)},
      {17 * kGroupLen + 5, ChunkRanges::from(100)},  // past the end: the last group
  };
  std::mt19937_64 rng(8);
  int flips = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, request " + c.requested.to_string());
    const Blob blob(c.size);
    const Bytes stream = *encode(blob.data, blob.outboard.data, c.requested);
    // Every bit of the size prefix, one bit of every byte of each parent, a
    // sample of the data.
    std::vector<std::uint64_t> positions;
    for (std::uint64_t b = 0; b < 8 * kSizeLen; ++b) positions.push_back(b);
    TreeWalk walk(c.size, effective_ranges(c.size, c.requested));
    for (std::uint64_t pos = kSizeLen; auto step = walk.next();) {
      const std::uint64_t len = step->is_leaf ? step->len : kPairLen;
      for (std::uint64_t byte = pos; byte < pos + len; ++byte) {
        // Positions are bit numbers: byte 9, bit 5 is stored as 77 and taken apart again by the
        // division and remainder below. A full group adds about 128 of them.
        if (!step->is_leaf || rng() % 128 == 0) positions.push_back(8 * byte + rng() % 8);
      }
      pos += len;
    }
    for (std::uint64_t bit : positions) {
      Bytes bad = stream;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const Decoded d = decode(blob, bad, c.requested, rng);
      ++flips;
      // For 40 groups and one byte, flipping bit 1 turns 655361 into 655363. That is still 41
      // groups, so groups 3 to 8 keep the same parents and the same hashes.
      if (d.status.ok()) {
        // Only a changed size claim can pass, and then it stays unproven
        // (the data handed on was checked above).
        EXPECT_LT(bit, 8 * kSizeLen) << "bit " << bit << " flipped unnoticed";
        EXPECT_FALSE(d.proven) << "bit " << bit;
      }
    }
  }
  // Fails if a change to the cases or the sampling leaves too little tested.
  EXPECT_GT(flips, 2000);
}

TEST(VerifiedStream, TruncatedOrExtendedStreamsFail) {
  std::mt19937_64 rng(9);
  for (const auto& [size, requested] :
       std::vector<std::pair<std::uint64_t, ChunkRanges>>{{0, ChunkRanges::all()},
                                                          {3000, ChunkRanges::all()},
                                                          {9 * kGroupLen + 1, ChunkRanges::all()},
                                                          {33 * kGroupLen, ChunkRanges::range(4, 6)}}) {
    SCOPED_TRACE(size);
    const Blob blob(size);
    const Bytes stream = *encode(blob.data, blob.outboard.data, requested);
    // Starts at 0 to try an empty stream too, and stops short of the full length, which would be
    // valid.
    for (std::size_t cut = 0; cut < stream.size(); cut += 1 + rng() % 700) {
      const Decoded d = decode(blob, ByteSpan(stream).first(cut), requested, rng);
      EXPECT_FALSE(d.status.ok()) << "cut at " << cut << " of " << stream.size();
    }
    // One byte, then the lengths of a parent pair and of a full group, which could be mistaken for
    // more of the tree.
    for (const Bytes& extra : {Bytes{0}, Bytes(64, 0xab), Bytes(kGroupLen, 1)}) {
      Bytes longer = stream;
      longer.insert(longer.end(), extra.begin(), extra.end());
      const Decoded d = decode(blob, longer, requested, rng);
      ASSERT_FALSE(d.status.ok()) << extra.size() << " extra bytes";
      // The exact message shows that the true response was accepted to its end and the surplus
      // alone was refused.
      EXPECT_EQ(d.status.error().message(), "verified stream: unexpected bytes after the end");
    }
  }
}

// Overwrites the first eight bytes with `size`, lowest byte first: 16385 becomes hex 01 40 and six
// zero bytes. The stream must hold at least kSizeLen bytes; it is taken by value, so the caller's
// copy keeps its own prefix.
Bytes with_size(Bytes stream, std::uint64_t size) {
  for (std::size_t i = 0; i < kSizeLen; ++i) stream[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return stream;
}

TEST(VerifiedStream, LyingSizesAreRejected) {
  std::mt19937_64 rng(10);
  // 82020 bytes: six groups, with 100 bytes in group 5. The requests below all include group 5 at
  // this size, from(50) by falling back to it, so the honest streams carry the proof of the size.
  const std::uint64_t real = 5 * kGroupLen + 100;
  const Blob blob(real);
  const std::uint64_t claims[] = {real + 1,         real - 1,          real + kGroupLen, real - kGroupLen,
                                  2 * real,         real / 2,          6 * kGroupLen,    5 * kGroupLen,
                                  8 * kGroupLen,    0,                 1,                UINT64_MAX,
                                  UINT64_MAX / 2};
  const ChunkRanges requests[] = {ChunkRanges::all(), ChunkRanges::single(5), ChunkRanges::from(50),
                                  ChunkRanges::range(1, 6)};
  for (const ChunkRanges& requested : requests) {
    const Bytes honest = *encode(blob.data, blob.outboard.data, requested);
    for (std::uint64_t claim : claims) {
      const Decoded d = decode(blob, with_size(honest, claim), requested, rng);
      EXPECT_FALSE(d.status.ok()) << "claimed " << claim << ", request " << requested.to_string();
      // A size must be withheld until it is proven, so a false one may not reach the sink even
      // before the failure.
      EXPECT_TRUE(d.sizes.empty());
    }
    // A stream built honestly for a different size from the same data and
    // outboard does not verify either.
    for (std::uint64_t claim : {real + 1, real - 1, 7 * kGroupLen}) {
      Encoder enc(claim, requested, memory_reader(blob.data), memory_reader(blob.outboard.data));
      Bytes forged(static_cast<std::size_t>(enc.total_size()));
      auto n = enc.next(forged);
      if (!n.ok()) continue;  // the reader ran past the real data
      forged.resize(*n);
      EXPECT_FALSE(decode(blob, forged, requested, rng).status.ok()) << "forged for " << claim;
    }
  }
  // A size the receiver already knows must be the one stated.
  const Bytes honest = *encode(blob.data, blob.outboard.data, ChunkRanges::single(0));
  // Group 0 alone does not prove the size, so the hashes would pass here; the mismatch with the
  // known size is what has to fail.
  EXPECT_FALSE(decode(blob, honest, ChunkRanges::single(0), rng, real + 1).status.ok());
}

TEST(VerifiedStream, AChunkLevelPairPosingAsAParentIsRejectedBeforeAnythingIsHandedOn) {
  // A one-group blob's root is the parent of its two 8-chunk halves. Claiming
  // two groups makes that very pair verify as the root parent; the lie only
  // shows at the group below, so the parent must not have been handed on.
  std::mt19937_64 rng(11);
  const Blob blob(kGroupLen);
  // The second argument is the number of the first chunk: a half is 8192 bytes or 8 chunks, so the
  // right one starts at chunk 8.
  const Hash left = blake3::subtree_cv(ByteSpan(blob.data).first(kGroupLen / 2), 0);
  const Hash right = blake3::subtree_cv(ByteSpan(blob.data).subspan(kGroupLen / 2), 8);
  // Confirms the premise: if the pair did not hash to the root, the forged streams would fail at
  // once and the test would show nothing.
  ASSERT_EQ(blake3::parent_root(left, right), blob.outboard.root);
  for (std::uint64_t claim : {2 * kGroupLen, kGroupLen + kGroupLen / 2}) {
    Bytes forged = with_size(Bytes(kSizeLen), claim);
    forged.insert(forged.end(), left.bytes.begin(), left.bytes.end());
    forged.insert(forged.end(), right.bytes.begin(), right.bytes.end());
    forged.insert(forged.end(), blob.data.begin(), blob.data.end());
    // single(1) makes the right child the first group checked and the other two the left, so
    // neither side may release the parent too early.
    for (const ChunkRanges& requested : {ChunkRanges::single(0), ChunkRanges::single(1), ChunkRanges::all()}) {
      const Decoded d = decode(blob, forged, requested, rng);
      EXPECT_FALSE(d.status.ok());
      EXPECT_TRUE(d.parents.empty());
      EXPECT_TRUE(d.groups.empty());
    }
  }
}

// An error from the sink must come back from feed() unchanged and leave the decoder failed, so a
// caller cannot carry on past an item it did not store. The count of 2 shows that the third group
// was not delivered.
TEST(VerifiedStream, SinkErrorsStopTheDecoder) {
  const Blob blob(3 * kGroupLen);
  const Bytes stream = *encode(blob.data, blob.outboard.data, ChunkRanges::all());
  Decoder dec(blob.outboard.root, ChunkRanges::all());
  int leaves = 0;
  auto sink = [&](const Item& item) -> Status {
    if (std::holds_alternative<LeafItem>(item) && ++leaves == 2) return Error("disk full");
    return ok();
  };
  Status s = dec.feed(stream, sink);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_EQ(leaves, 2);
  EXPECT_FALSE(dec.feed({}, sink).ok());
  EXPECT_FALSE(dec.finish().ok());
}

class TempFile {
 public:
  explicit TempFile(ByteSpan data) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // the path can be taken only afterwards.
    char name[] = "/tmp/zof-stream-test-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST(VerifiedStream, EncoderReadsFilesAndReportsReaderErrors) {
  const Blob blob(20 * kGroupLen + 3);
  TempFile data(blob.data);
  TempFile outboard(blob.outboard.data);
  // Of 21 groups this takes 2 to 4, 19 and 20, so the readers must jump over gaps in both files.
  const ChunkRanges requested = ChunkRanges::range(2, 5) | ChunkRanges::from(19);
  Encoder enc(blob.size(), requested, file_reader(data.fd()), file_reader(outboard.fd()));
  // Ten bytes of slack, so next() has to report the true length and not the buffer's.
  Bytes out(static_cast<std::size_t>(enc.total_size()) + 10);
  auto n = enc.next(out);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  out.resize(*n);
  EXPECT_TRUE(out == *encode(blob.data, blob.outboard.data, requested));

  // An outboard shorter than the tree needs.
  TempFile short_outboard(ByteSpan(blob.outboard.data).first(64));
  Encoder bad(blob.size(), ChunkRanges::all(), file_reader(data.fd()), file_reader(short_outboard.fd()));
  Bytes buf(4096);
  Result<std::size_t> r = bad.next(buf);
  while (r.ok() && *r > 0) r = bad.next(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(bad.next(buf).ok());  // and it stays failed
}

}  // namespace
}  // namespace zof::verified
