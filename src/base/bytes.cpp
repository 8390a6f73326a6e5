/*
 * Turns bytes into hex, base32 and varints and back, and reads fields from a byte span. Decoders
 * stop at the first bad input with an Error. Base32 passes bits through an accumulator in which
 * only the low `bits` bits are pending. ByteReader moves pos_ forward as it reads, and take
 * returns a view, so the underlying bytes must outlive it.
 */
#include "base/bytes.hpp"

#include <cstring>

namespace zof {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string to_hex(ByteSpan data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xf];
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error("hex text has an odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<Bytes32> bytes32_from_hex(std::string_view text) {
  if (text.size() != 64) return Error("expected 64 hex digits");
  ZOF_TRY(Bytes raw, from_hex(text));
  Bytes32 out;
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

std::string base32_encode(ByteSpan data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 31];
    }
  }
  // Pads the last group with zero bits on the right: 0x66 leaves 110, which becomes 11000, or 24,
  // 'y'.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  // n bytes encode to ceil(8n/5) characters; the remainders 1, 3 and 6 never
  // occur.
  std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return Error("base32 text has an impossible length");
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return Error("invalid base32 character");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
    // Clears the bits already output, so that after the loop buffer holds just the unused tail:
    // "mz" leaves 01 and is refused, "my" leaves 00.
    buffer &= (1u << bits) - 1;
  }
  if (buffer != 0) return Error("base32 text has non-zero trailing bits");
  return out;
}

void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, with the top one marking that more follows: 300 becomes
    // 0xac, 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Counts with the same loop as append_varint; change both together.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<std::uint8_t> ByteReader::u8() {
  if (remaining() < 1) return Error("unexpected end of data");
  return data_[pos_++];
}

Result<ByteSpan> ByteReader::take(std::size_t n) {
  // Comparing with what remains avoids pos_ + n, which could wrap for a huge n.
  if (remaining() < n) return Error("unexpected end of data");
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<Bytes32> ByteReader::bytes32() {
  ZOF_TRY(ByteSpan raw, take(32));
  Bytes32 out;
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

// Consumes bytes as it checks them, so a failure can leave position() advanced, unlike u8 and
// take.
Result<std::uint64_t> ByteReader::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (remaining() < 1) return Error("truncated varint");
    std::uint8_t b = data_[pos_++];
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (i == 9 && b > 1) return Error("varint overflows 64 bits");
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero adds nothing, so 0x80 0x00 is refused while a lone 0x00 is a valid
      // zero.
      if (b == 0 && i > 0) return Error("overlong varint");
      return value;
    }
  }
  return Error("varint overflows 64 bits");
}

}  // namespace zof
