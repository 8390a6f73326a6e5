// The metadata-record parser on hostile input.
#include <cstddef>
#include <cstdint>

#include "app/peer/share_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zof;
  auto record = peer::parse_share_record(ByteSpan(data, size));
  if (record.ok()) {
    if (record->sizes.size() > peer::kMaxShareRecordSizes) __builtin_trap();
    // A record that parses survives writing it out again and reading it back.
    peer::PreparedShare share;
    share.name = record->name;
    for (std::uint64_t s : record->sizes) share.entries.push_back({"f", {}, s});
    auto again = peer::encode_share_record(share);
    if (!again.ok()) __builtin_trap();
    auto back = peer::parse_share_record(as_bytes(*again));
    if (!back.ok() || back->name != record->name || back->sizes != record->sizes) __builtin_trap();
  }
  return 0;
}
