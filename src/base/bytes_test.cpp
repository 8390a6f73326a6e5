/*
 * Checks the codecs against fixed vectors, boundary values, random data and malformed input. Valid
 * values go through an encoder and back and must come out equal; malformed ones need only fail,
 * whatever the message. A failed take must also leave the reader usable, which the ByteReader test
 * relies on.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zof {
namespace {

TEST(Hex, RoundTripAndRejects) {
  Bytes data = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(data), "0001abff");
  EXPECT_EQ(*from_hex("0001ABff"), data);
  EXPECT_FALSE(from_hex("abc").ok());
  EXPECT_FALSE(from_hex("zz").ok());
  EXPECT_FALSE(bytes32_from_hex("00").ok());
  // All-'a' text passes because 64 digits make exactly 32 bytes.
  EXPECT_TRUE(bytes32_from_hex(std::string(64, 'a')).ok());
}

TEST(Base32, Rfc4648Vectors) {
  // Plain lengths 0 to 6 reach each possible tail: 5 bytes fill 8 characters exactly, and 6 start
  // a new group with 10.
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},           {"f", "my"},           {"fo", "mzxq"},
               {"foo", "mzxw6"},   {"foob", "mzxw6yq"},   {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(as_bytes(c.plain)), c.encoded);
    std::string upper = c.encoded;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    auto decoded = base32_decode(upper);
    ASSERT_TRUE(decoded.ok()) << c.encoded;
    EXPECT_EQ(as_chars(*decoded), c.plain);
    EXPECT_EQ(as_chars(*base32_decode(c.encoded)), c.plain);
  }
}

TEST(Base32, RejectsMalformedText) {
  const char* bad[] = {
      "m",            // length 1 mod 8: no byte count gives it
      "mzx",          // length 3 mod 8
      "mzxw6y",       // length 6 mod 8
      "mz",           // "f" is "my": 'z' leaves non-zero unused bits
      "my======",     // padding is not accepted
      "my1",          // '1' is outside the alphabet
      "m y",
  };
  for (const char* text : bad) EXPECT_FALSE(base32_decode(text).ok()) << text;
}

TEST(Base32, RandomRoundTrip) {
  // The fixed seed makes a failure repeatable, and sizes 0 to 199 cover each remainder modulo 5.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Bytes data(static_cast<size_t>(n));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string text = base32_encode(data);
    EXPECT_EQ(text.size(), (data.size() * 8 + 4) / 5);
    EXPECT_EQ(*base32_decode(text), data);
  }
}

TEST(Varint, EncodesAndDecodesBoundaries) {
  // 127 and 16383 are the largest values that fit one and two bytes; their successors need one
  // more.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 0xffffffffull, ~0ull}) {
    Bytes out;
    append_varint(out, v);
    EXPECT_EQ(out.size(), varint_size(v));
    ByteReader r(out);
    EXPECT_EQ(*r.varint(), v);
    EXPECT_TRUE(r.empty());
  }
  Bytes max;
  append_varint(max, ~0ull);
  // Nine groups of 7 bits carry 63 bits, so the tenth byte holds the single bit left.
  EXPECT_EQ(max.size(), 10u);
  EXPECT_EQ(max.back(), 1);
}

TEST(Varint, RejectsMalformedEncodings) {
  const Bytes bad[] = {
      {},                                                            // empty
      {0x80},                                                        // truncated
      {0x80, 0x00},                                                  // overlong zero
      {0xff, 0x00},                                                  // overlong 127
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},  // 2^64 and beyond
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // 11 bytes
  };
  for (const auto& b : bad) {
    ByteReader r(b);
    EXPECT_FALSE(r.varint().ok()) << to_hex(b);
  }
}

TEST(ByteReader, BoundsEveryRead) {
  Bytes data = {1, 2, 3};
  ByteReader r(data);
  EXPECT_EQ(*r.u8(), 1);
  // Two bytes are left, so this fails without moving the position and the next take(2) still
  // succeeds.
  EXPECT_FALSE(r.take(3).ok());
  EXPECT_EQ(r.take(2)->size(), 2u);
  EXPECT_FALSE(r.u8().ok());
  EXPECT_FALSE(r.bytes32().ok());
}

}  // namespace
}  // namespace zof
