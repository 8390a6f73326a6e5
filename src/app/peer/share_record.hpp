// The share's metadata record: a small JSON document carried in every
// share's collection under the name "zof-metadata.json", which a receiver
// reads before anything large is fetched.
//
//   {"name":"photos","size":30,"files":2,"sizes":[10,20]}
//
// Compact (no whitespace), keys in this order; the name is escaped the
// standard way (quote, backslash and control characters; everything else raw
// UTF-8); integers are plain unsigned 64-bit decimals. The collection holds
// the record first, then every file of the share in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/peer/prepared_share.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace zof::peer {

inline constexpr std::string_view kMetadataName = "zof-metadata.json";

// A receiver reads at most this much of a record (a million file sizes of
// twenty digits fit easily).
inline constexpr std::uint64_t kMaxShareRecordSize = 32ull << 20;
// And at most this many sizes (the collection reader's entry cap).
inline constexpr std::uint64_t kMaxShareRecordSizes = 1'000'000;

// The record's bytes. Fails with "cannot encode metadata" (a name that is
// not UTF-8).
Result<std::string> encode_share_record(const PreparedShare& share);

// Stores the record and the collection (record entry first, then the
// files); returns the root tag, which keeps the whole share alive.
// Failures: "cannot encode metadata", "cannot store metadata" and
// "cannot store collection", with the store's error as the cause.
Result<store::TempTag> build_share_record(store::Store& store, const PreparedShare& share);

// The record as a receiver reads it.
struct ShareRecord {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t files = 1;           // when absent
  std::vector<std::uint64_t> sizes;  // empty when absent
  friend bool operator==(const ShareRecord&, const ShareRecord&) = default;
};

// Strict: one JSON object with "name" (string) and "size" (unsigned 64-bit
// integer), optionally "files" (unsigned 64-bit integer) and "sizes" (array
// of them, at most kMaxShareRecordSizes); other keys are ignored whatever
// their value. A repeated key, a wrong type, a number that is not an
// unsigned 64-bit integer (fractions, exponents, negatives, too large), a
// missing required key, invalid UTF-8, anything but whitespace after the
// object or more than kMaxShareRecordSize bytes is an error.
Result<ShareRecord> parse_share_record(ByteSpan bytes);

}  // namespace zof::peer
