/*
 * Converts between a list of named hashes and the two blobs that represent it, a names blob and a
 * hash sequence. Storing writes the names first, because the root sequence starts with their hash;
 * loading goes the other way, from root to names blob to entries. The two lists are joined by
 * position alone: name i belongs to hash i + 1. Failures come back as errors, and no partial list
 * is returned.
 */
#include "store/collection.hpp"

#include <cstring>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace zof::store {

// For {"a", ""} this gives the 13 magic bytes, then 02, 01 'a' and 00: 17 bytes in all. An empty
// name is just its zero length.
Bytes encode_names(const std::vector<std::string>& names) {
  Bytes out(kCollectionMagic.begin(), kCollectionMagic.end());
  append_varint(out, names.size());
  for (const auto& n : names) {
    append_varint(out, n.size());
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Result<std::vector<std::string>> decode_names(ByteSpan blob, const CollectionLimits& limits) {
  if (blob.size() > limits.max_names_blob) {
    return Error(str_cat("the collection's names take ", blob.size(), " bytes, more than the ",
                         limits.max_names_blob, " allowed"));
  }
  ByteReader in(blob);
  auto magic = in.take(kCollectionMagic.size());
  if (!magic.ok() || as_chars(*magic) != kCollectionMagic) return Error("the collection's names have no valid header");
  auto count = in.varint();
  if (!count.ok()) return count.error().context("the collection's name count is malformed");
  if (*count > limits.max_entries) {
    return Error(str_cat("the collection has ", *count, " names, more than the ", limits.max_entries, " allowed"));
  }
  // Every name takes at least its one length byte.
  if (*count > in.remaining()) return Error("the collection's names are truncated");
  std::vector<std::string> names;
  // The count is by now no larger than the entry cap or the bytes left, so a tiny blob claiming a
  // million names cannot cause a large allocation.
  names.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto len = in.varint();
    if (!len.ok()) return len.error().context(str_cat("the length of collection name ", i + 1, " is malformed"));
    if (*len > limits.max_name_len) {
      return Error(str_cat("collection name ", i + 1, " has ", *len, " bytes, more than the ", limits.max_name_len,
                           " allowed"));
    }
    auto bytes = in.take(static_cast<std::size_t>(*len));
    if (!bytes.ok()) return Error("the collection's names are truncated");
    std::string_view name = as_chars(*bytes);
    if (!is_valid_utf8(name)) return Error(str_cat("collection name ", i + 1, " is not valid UTF-8"));
    names.emplace_back(name);
  }
  // Leftover bytes are an error, so two different blobs cannot decode to the same names by
  // differing only in their tail.
  if (!in.empty()) return Error("the collection's names are followed by unexpected bytes");
  return names;
}

Result<std::vector<blake3::Hash>> decode_hash_seq(ByteSpan blob, std::uint64_t max_hashes) {
  // With 95 bytes this fails; 96 bytes give three hashes. An empty blob passes and gives an empty
  // vector, so callers that need a first hash must check for it.
  if (blob.size() % 32 != 0) {
    return Error(str_cat("a hash sequence of ", blob.size(), " bytes is not a whole number of 32-byte hashes"));
  }
  if (blob.size() / 32 > max_hashes) {
    return Error(str_cat("the hash sequence has ", blob.size() / 32, " hashes, more than the ", max_hashes,
                         " allowed"));
  }
  std::vector<blake3::Hash> out(blob.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), blob.data() + 32 * i, 32);
  return out;
}

Result<TempTag> store_collection(Store& store, const std::vector<CollectionEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  // The tag stays in scope until the function returns, which holds the names blob while the root
  // that refers to it is being added.
  ZOF_TRY(TempTag names_tag, store.add_bytes(encode_names(names)));
  Bytes seq;
  // One hash for the names blob and one per entry: three entries take 128 bytes.
  seq.reserve(32 * (entries.size() + 1));
  seq.insert(seq.end(), names_tag.hash().bytes.begin(), names_tag.hash().bytes.end());
  for (const auto& e : entries) seq.insert(seq.end(), e.hash.bytes.begin(), e.hash.bytes.end());
  return store.add_hash_seq(seq);
}

Result<std::vector<CollectionEntry>> load_collection(const Store& store, const blake3::Hash& root,
                                                     const CollectionLimits& limits) {
  // The names blob's hash comes first, so one more hash than entries.
  const std::uint64_t max_hashes = limits.max_entries + 1;
  // The read is capped in bytes before the sequence is decoded. The default of 1,000,000 entries
  // allows 1,000,001 hashes, or 32,000,032 bytes.
  ZOF_TRY(Bytes seq_bytes, store.read_bytes(root, max_hashes * 32).context("cannot read the collection's root"));
  ZOF_TRY(auto hashes, decode_hash_seq(seq_bytes, max_hashes).context("the collection's root is malformed"));
  // This must come before hashes[0] is read and before hashes.size() - 1 is computed, which would
  // wrap around at zero.
  if (hashes.empty()) return Error("the collection's root is empty");
  ZOF_TRY(Bytes names_blob,
          store.read_bytes(hashes[0], limits.max_names_blob).context("cannot read the collection's names"));
  ZOF_TRY(auto names, decode_names(names_blob, limits));
  // Equal counts are what keep hashes[i + 1] within bounds in the loop below.
  if (names.size() != hashes.size() - 1) {
    return Error(str_cat("the collection names ", names.size(), " entries but its root lists ", hashes.size() - 1));
  }
  std::vector<CollectionEntry> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back({std::move(names[i]), hashes[i + 1]});
  return out;
}

}  // namespace zof::store
