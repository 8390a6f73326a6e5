// Collections: named blobs published under one root hash.
//
//   names blob  (raw)      "CollectionV0." then the number of names as an
//                          unsigned LEB128 integer, then for each name its
//                          byte length (LEB128) and its UTF-8 bytes
//   root blob   (hash seq) the names blob's hash, then each entry's hash,
//                          in entry order
//
// The reader takes both from a sender, so everything it reads is bounded:
// CollectionLimits caps the entry count, each name's length and the names
// blob's size before anything is allocated for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "store/store.hpp"

namespace zof::store {

inline constexpr std::string_view kCollectionMagic = "CollectionV0.";

struct CollectionLimits {
  std::uint64_t max_entries = 1'000'000;       // root sequence: 32 MB at most
  std::uint64_t max_name_len = 4096;           // bytes
  std::uint64_t max_names_blob = 64ull << 20;  // bytes
};

struct CollectionEntry {
  std::string name;
  blake3::Hash hash;
  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

Bytes encode_names(const std::vector<std::string>& names);
// Strict: the magic, canonical varints, UTF-8 names within the limits, and
// nothing after the last name.
Result<std::vector<std::string>> decode_names(ByteSpan blob, const CollectionLimits& limits = {});
// A whole number of 32-byte hashes, at most max_hashes of them.
Result<std::vector<blake3::Hash>> decode_hash_seq(ByteSpan blob, std::uint64_t max_hashes);

// Adds the names blob and the root sequence; the returned tag (hash-sequence
// format) keeps the collection and every entry alive.
Result<TempTag> store_collection(Store& store, const std::vector<CollectionEntry>& entries);
// Reads a collection whose root and names blob are complete in the store:
// the entries in order.
Result<std::vector<CollectionEntry>> load_collection(const Store& store, const blake3::Hash& root,
                                                     const CollectionLimits& limits = {});

}  // namespace zof::store
