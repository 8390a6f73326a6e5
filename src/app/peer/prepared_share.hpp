// What share preparation hands to the share record: the share's name and its
// files in collection order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace zof::peer {

struct ShareEntry {
  // Single file: its name; folder: the relative path, components joined by "/".
  std::string name;
  Bytes32 hash{};          // BLAKE3 of the content as imported
  std::uint64_t size = 0;  // length just before the import
};

struct PreparedShare {
  std::string name;  // the file's or the folder's own name
  std::vector<ShareEntry> entries;

  std::uint64_t file_count() const { return entries.size(); }
  // The sum of the sizes, saturating instead of wrapping.
  std::uint64_t total_size() const {
    std::uint64_t total = 0;
    for (const auto& e : entries) total = sat_add(total, e.size);
    return total;
  }
};

}  // namespace zof::peer
