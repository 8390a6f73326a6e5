// Verified streaming: sending a set of chunk groups of a blob with the proof
// that they belong to its root hash, and checking that proof on arrival.
//
// Format. A response for a blob of `size` bytes and a requested set R of
// chunk groups (16 KiB each; tree.hpp describes the tree over them) is:
//
//   size    8 bytes, little-endian
//   items   in pre-order of the tree (a parent, then its left subtree, then
//           its right subtree), entering only subtrees that hold a group of
//           E = effective_ranges(size, R):
//             parent  64 bytes: its left and right children's chaining values
//             group   the group's bytes: 16 KiB, the last group of the blob
//                     possibly fewer (none, for the empty blob)
//
// with no framing and nothing after the last item; encoded_size() gives the
// length. E is R clipped to the blob's groups, or, when that leaves nothing,
// the last group alone: every response can thus prove the size it states.
// The parents are those of the outboard (outboard.hpp), which keeps them in
// the same pre-order, so an encoder reads both files front to back.
//
// Verification. The root hash checks the first item: the top parent (as a
// root node) or, for a blob of one group, the data itself (its plain hash).
// Each parent that verifies gives the expected chaining values of its
// children; a group verifies when the chaining value of its chunks (at its
// position in the blob) matches. Chaining values commit to each chunk's
// position and length and to the node kinds, so verified data is the blob's
// data at that offset, whatever the size prefix says.
//
// The size prefix is a claim until the last group has verified: that group's
// length and position (and the path to it) pin the size. A lying size
// therefore fails whenever E holds the last group under either the claimed or
// the real size, and a request for groups inside the blob that does not reach
// its end leaves the size unproven (but the data it delivers is still
// correct). A receiver that already has a proven size passes it to the
// decoder, which then requires the prefix to match.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "verified/chunk_ranges.hpp"
#include "verified/reader.hpp"
#include "verified/tree.hpp"

namespace zof::verified {

// Produces a response piece by piece; memory stays small whatever the blob.
// The encoder trusts its data and outboard (it checks nothing); the receiver
// verifies.
class Encoder {
 public:
  Encoder(std::uint64_t size, const ChunkRanges& requested, ReadAt data, ReadAt outboard);

  // Fills `out` completely unless the response ends first; returns the bytes
  // written, 0 once the response is complete. A reader's error is returned,
  // and returned again by every later call.
  Result<std::size_t> next(std::span<std::uint8_t> out);
  bool done() const { return done_; }
  // encoded_size(size, requested).
  std::uint64_t total_size() const { return total_; }

 private:
  struct Item {
    bool from_outboard;
    std::uint64_t offset;
    std::uint64_t len;
    std::uint64_t done;
  };

  void load_next();

  ReadAt data_;
  ReadAt outboard_;
  std::uint8_t header_[kSizeLen];
  std::size_t header_sent_ = 0;
  TreeWalk walk_;
  std::optional<Item> item_;
  std::uint64_t total_;
  bool done_ = false;
  std::optional<Error> error_;
};

// The whole response at once (tests, small blobs).
Result<Bytes> encode(ByteSpan data, ByteSpan outboard, const ChunkRanges& requested);

// What a decoder hands on; nothing is handed on before it verified.
struct SizeItem {
  // The blob's size, proven (once, when the last group verified, just before
  // that group's leaf; or first of all when the decoder was given a known
  // size).
  std::uint64_t size;
};
struct ParentItem {
  // node.index (outboard position), node.start and node.mid are exact; for
  // parents on the right edge node.end follows the stated size, which is
  // proven only once a SizeItem came.
  Node node;
  blake3::Hash left;
  blake3::Hash right;
};
struct LeafItem {
  std::uint64_t group;
  std::uint64_t offset;  // group * 16 KiB
  ByteSpan data;         // valid only during the call
};
using Item = std::variant<SizeItem, ParentItem, LeafItem>;
// Called for each item in stream order; an error stops the decoder.
using ItemSink = std::function<Status(const Item&)>;

// Consumes a response in pieces split anywhere and hands on verified items:
// each group as a LeafItem, preceded by the parents above it that have not
// been handed on yet (a parent is held back until a group below it verified,
// so that its outboard position is proven too). Memory stays bounded: one
// group's copy and the pending checks of at most sixteen groups with the
// parents between them, whatever the blob and the input.
class Decoder {
 public:
  Decoder(blake3::Hash root, ChunkRanges requested, std::optional<std::uint64_t> known_size = {});

  Status feed(ByteSpan data, const ItemSink& sink);
  // Fails unless the response was complete.
  Status finish();

  bool done() const { return done_; }
  // The size the prefix states (after its 8 bytes came); proven only when
  // size_proven().
  std::optional<std::uint64_t> stated_size() const;
  bool size_proven() const { return size_proven_; }

 private:
  // A parent or group whose check waits for the next flush (see decoder.cpp).
  struct Check {
    bool is_leaf;
    bool is_root;
    bool split;  // the group in buffer_, chunk values in split_cvs_
    ParentItem parent;
    std::uint64_t group;
    std::uint64_t offset;
    ByteSpan data;
    blake3::Hash expected;
  };

  Status start(const ItemSink& sink);
  void take(ByteSpan bytes, bool split);
  void append_split(ByteSpan bytes);
  Status flush(const ItemSink& sink);
  Status hand_on_leaf(std::uint64_t group, std::uint64_t offset, ByteSpan data, const ItemSink& sink);
  void advance();
  Status fail(Error e);

  blake3::Hash root_;
  ChunkRanges requested_;
  std::optional<std::uint64_t> known_size_;
  std::uint8_t header_[kSizeLen];
  std::size_t header_len_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t groups_ = 0;
  std::optional<TreeWalk> walk_;
  std::optional<TreeWalk::Step> step_;
  std::vector<blake3::Hash> expected_;  // values items must match, next on top
  std::vector<Check> checks_;           // items read but not yet checked
  std::size_t leaf_checks_ = 0;         // groups among them
  std::vector<ParentItem> pending_;     // checked parents not yet handed on
  Bytes buffer_;                        // an item split across feeds
  bool buffer_checked_later_ = false;   // buffer_ holds a complete group in checks_
  std::vector<blake3::Hash> split_cvs_; // chunk values of a split full group
  std::vector<blake3::Hash> scratch_a_, scratch_b_, parent_values_;
  bool size_proven_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace zof::verified
