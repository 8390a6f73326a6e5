// The blob transfer protocol's wire format (ALPN "blobs/4").
//
// One request per bidirectional stream, opened by the client:
//
//   request   type     1 byte: kGetRequest (0x01); other values are refused
//             hash     32 bytes: the blob's BLAKE3 root hash
//             ranges   the chunk groups wanted, in ChunkRanges' wire form
//                      (verified/chunk_ranges.hpp: varint count, varint deltas)
//                      and nothing after them
//
// The whole request is at most kMaxRequestSize bytes; the client finishes its
// send side right after it. The ALPN names the protocol's version; the type
// byte leaves room for other request kinds within it.
//
//   response  the verified-streaming encoding of the requested groups
//             (verified/stream.hpp: the 8-byte size, then parents and group
//             data in pre-order), then the end of the stream.
//
// A request that cannot be answered ends its stream, never the connection:
// the server resets its send side and stops its receive side with one of
// the ErrorCode values below. A stream reset carries no text, so each code
// stands for a fixed short reason that both sides know (reason_of). A
// response that breaks off half-way (the server's disk failed) is reset the
// same way; the client keeps the groups that verified before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "verified/chunk_ranges.hpp"

namespace zof::blobs {

inline constexpr std::string_view kAlpn = "blobs/4";

inline constexpr std::uint8_t kGetRequest = 0x01;
// Type byte, hash and ranges together.
inline constexpr std::size_t kMaxRequestSize = 4096;

// Application error codes of a refused or broken-off request stream.
enum class ErrorCode : std::uint64_t {
  NotFound = 1,         // "blob not found"
  BadRequest = 2,       // "malformed request"
  RequestTooLarge = 3,  // "request too large"
  Unavailable = 4,      // "blob cannot be read" (e.g. a referenced file changed)
};

// The fixed reason of a code; "unknown error" for codes this version does not define.
std::string_view reason_of(std::uint64_t code);

struct Request {
  blake3::Hash hash;
  verified::ChunkRanges ranges;
};

// Fails when the ranges do not fit into kMaxRequestSize (see fit_request).
Result<Bytes> encode_request(const Request& request);
// Parses exactly one request frame (the whole stream's bytes).
Result<Request> parse_request(ByteSpan frame);

// The longest prefix of `wanted`'s ranges whose request fits into
// kMaxRequestSize (and ChunkRanges' boundary limit). The rest is asked for
// by a later request. Empty only when `wanted` is empty.
verified::ChunkRanges fit_request(const verified::ChunkRanges& wanted);

// The application code of a stream error that the net layer reported as a
// reset or stop by the peer, if the error (or one of its causes) is one.
std::optional<std::uint64_t> peer_stream_code(const Error& error);

}  // namespace zof::blobs
