// The request frame: its exact bytes, what the parser refuses, how a large
// set of ranges is cut to fit, and reading the server's code from a stream error.
#include "blobs/protocol.hpp"

#include <gtest/gtest.h>

namespace zof::blobs {
namespace {

using verified::ChunkRanges;

blake3::Hash counting_hash() {
  blake3::Hash h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  return h;
}

Bytes frame_of(std::initializer_list<std::uint8_t> ranges_bytes, std::uint8_t type = kGetRequest) {
  Bytes f{type};
  const auto h = counting_hash();
  f.insert(f.end(), h.bytes.begin(), h.bytes.end());
  f.insert(f.end(), ranges_bytes.begin(), ranges_bytes.end());
  return f;
}

TEST(BlobsRequest, EncodesToTheDocumentedBytesAndParsesBack) {
  struct Case {
    const char* name;
    ChunkRanges ranges;
    Bytes tail;  // the bytes after type and hash
  };
  const Case cases[] = {
      {"everything", ChunkRanges::all(), {0x01, 0x00}},
      {"nothing", ChunkRanges(), {0x00}},
      {"first four groups", ChunkRanges::range(0, 4), {0x02, 0x00, 0x04}},
      {"from 300 on", ChunkRanges::from(300), {0x01, 0xac, 0x02}},
      {"two ranges then the rest", ChunkRanges::range(1, 3) | ChunkRanges::range(5, 6) | ChunkRanges::from(9),
       {0x05, 0x01, 0x02, 0x02, 0x01, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_request(Request{counting_hash(), c.ranges});
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    Bytes want = frame_of({});
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*bytes, want);
    auto back = parse_request(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->hash, counting_hash());
    EXPECT_EQ(back->ranges, c.ranges);
  }
}

TEST(BlobsRequest, ParserRefusesMalformedFrames) {
  Bytes too_long = frame_of({0x01, 0x00});
  too_long.resize(kMaxRequestSize + 1, 0);
  struct Case {
    const char* name;
    Bytes frame;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "empty request"},
      {"unknown type", frame_of({0x01, 0x00}, 0x02), "unknown request type 2"},
      {"type zero", frame_of({0x01, 0x00}, 0x00), "unknown request type 0"},
      {"hash cut short", Bytes{kGetRequest, 1, 2, 3}, "request ends inside the hash"},
      {"no ranges", frame_of({}), "bad chunk ranges"},
      {"zero-length range", frame_of({0x02, 0x03, 0x00}), "bad chunk ranges"},
      {"bytes after the ranges", frame_of({0x01, 0x00, 0x07}), "bad chunk ranges"},
      {"overlong count varint", frame_of({0x81, 0x00, 0x00}), "bad chunk ranges"},
      {"over the size limit", too_long, "over the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_request(c.frame);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
}

// `count` ranges of `len` groups with `gap` groups between them, optionally
// followed by an open-ended range.
ChunkRanges spaced(std::size_t count, std::uint64_t len, std::uint64_t gap, bool open_tail) {
  ChunkRanges r;
  std::uint64_t at = 1;
  for (std::size_t i = 0; i < count; ++i, at += len + gap) r |= ChunkRanges::range(at, at + len);
  if (open_tail) r |= ChunkRanges::from(at + gap);
  return r;
}

TEST(BlobsRequest, FitKeepsTheLongestPrefixThatEncodesWithinTheLimit) {
  struct Case {
    const char* name;
    ChunkRanges wanted;
    bool cut;
  };
  const Case cases[] = {
      {"small set unchanged", spaced(10, 1, 5, true), false},
      {"open-ended set unchanged", ChunkRanges::from(12345), false},
      // One byte per boundary: more boundaries than a set may have.
      {"too many boundaries", spaced(600, 1, 3, false), true},
      // Five bytes per boundary: the bytes run out first.
      {"too many bytes", spaced(500, 1u << 28, 1u << 28, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkRanges fitted = fit_request(c.wanted);
    auto bytes = encode_request(Request{counting_hash(), fitted});
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_LE(bytes->size(), kMaxRequestSize);
    if (!c.cut) {
      EXPECT_EQ(fitted, c.wanted);
      continue;
    }
    EXPECT_FALSE(fitted.is_empty());
    EXPECT_NE(fitted, c.wanted);
    // A prefix: exactly what is wanted below its end, nothing above it.
    EXPECT_EQ(fitted, c.wanted & ChunkRanges::range(0, fitted.end()));
    // And the longest: one more range would not fit.
    const ChunkRanges rest = c.wanted - fitted;
    const auto next = rest.ranges().front();
    const ChunkRanges longer = fitted | ChunkRanges::range(next.start, next.end);
    Bytes enc;
    const bool longer_fits = longer.encode(enc).ok() && 33 + enc.size() <= kMaxRequestSize;
    EXPECT_FALSE(longer_fits);
  }
  // The full set does not encode at all, which is why the client cuts it.
  EXPECT_FALSE(encode_request(Request{counting_hash(), spaced(600, 1, 3, false)}).ok());
}

TEST(BlobsRequest, ReadsTheServersCodeFromStreamErrors) {
  struct Case {
    Error error;
    std::optional<std::uint64_t> code;
  };
  const Case cases[] = {
      {Error("stream reset by peer with code 1"), 1},
      {Error("cannot write", Error("stream stopped by peer with code 3")), 3},
      {Error("stream reset by peer with code 18446744073709551615"), UINT64_MAX},
      {Error("connection closed", Error("closed by the peer with code 1: bye")), std::nullopt},
      {Error("stream reset by peer with code "), std::nullopt},
      {Error("stream was reset"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_stream_code(c.error), c.code) << c.error.to_string();
  }
  EXPECT_EQ(reason_of(1), "blob not found");
  EXPECT_EQ(reason_of(2), "malformed request");
  EXPECT_EQ(reason_of(3), "request too large");
  EXPECT_EQ(reason_of(4), "blob cannot be read");
  EXPECT_EQ(reason_of(0), "unknown error");
  EXPECT_EQ(reason_of(99), "unknown error");
}

}  // namespace
}  // namespace zof::blobs
