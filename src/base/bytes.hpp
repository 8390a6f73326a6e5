// Byte-level codecs shared by every wire and text format: hex, RFC 4648
// base32, unsigned LEB128 varints and a bounds-checked reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zof {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
// Endpoint ids and hashes.
using Bytes32 = std::array<std::uint8_t, 32>;

// Lower-case hex.
std::string to_hex(ByteSpan data);
// Accepts upper and lower case; rejects odd lengths and other characters.
Result<Bytes> from_hex(std::string_view text);
Result<Bytes32> bytes32_from_hex(std::string_view text);

// RFC 4648 base32 alphabet, no padding, lower case out.
std::string base32_encode(ByteSpan data);
// Upper and lower case in; rejects other characters, padding, lengths that no
// byte count produces and non-zero unused trailing bits.
Result<Bytes> base32_decode(std::string_view text);

// Unsigned LEB128.
void append_varint(Bytes& out, std::uint64_t value);
std::size_t varint_size(std::uint64_t value);

// Reads fields front to back; every read checks what is left.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  Result<std::uint8_t> u8();
  Result<ByteSpan> take(std::size_t n);
  Result<Bytes32> bytes32();
  // Rejects truncated, overlong (a redundant final zero group) and overflowing
  // encodings.
  Result<std::uint64_t> varint();

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace zof
