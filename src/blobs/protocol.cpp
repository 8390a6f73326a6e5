/*
 * Turns a blob request into its wire frame and back, and reads the peer's refusal code out of
 * stream errors. A requester first trims its ranges with fit_request, then encodes them; the size
 * estimate in the trimming must match what the encoder writes, or a trimmed request could still be
 * refused as too big. Nothing here keeps state between calls.
 */
#include "blobs/protocol.hpp"

#include <charconv>
#include <string>

namespace zof::blobs {

namespace {

constexpr std::size_t kHeaderSize = 1 + 32;

}  // namespace

std::string_view reason_of(std::uint64_t code) {
  // The enum has a fixed 64-bit underlying type, so casting any peer-supplied value is well
  // defined; unlisted codes fall through to the last return.
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::NotFound:
      return "blob not found";
    case ErrorCode::BadRequest:
      return "malformed request";
    case ErrorCode::RequestTooLarge:
      return "request too large";
    case ErrorCode::Unavailable:
      return "blob cannot be read";
  }
  return "unknown error";
}

Result<Bytes> encode_request(const Request& request) {
  Bytes out;
  out.reserve(64);
  out.push_back(kGetRequest);
  out.insert(out.end(), request.hash.bytes.begin(), request.hash.bytes.end());
  ZOF_CHECK(request.ranges.encode(out));
  if (out.size() > kMaxRequestSize) {
    return Error("request of " + std::to_string(out.size()) + " bytes is over the limit of " +
                 std::to_string(kMaxRequestSize));
  }
  return out;
}

Result<Request> parse_request(ByteSpan frame) {
  if (frame.size() > kMaxRequestSize) {
    return Error("request of " + std::to_string(frame.size()) + " bytes is over the limit of " +
                 std::to_string(kMaxRequestSize));
  }
  ByteReader in(frame);
  auto type = in.u8();
  if (!type.ok()) return Error("empty request");
  if (*type != kGetRequest) return Error("unknown request type " + std::to_string(*type));
  auto hash = in.bytes32();
  if (!hash.ok()) return Error("request ends inside the hash");
  // Takes everything after the hash, so leftover bytes reach the decoder and fail there instead of
  // being ignored.
  auto ranges = verified::ChunkRanges::decode(in.rest());
  if (!ranges.ok()) return std::move(ranges).error().context("bad chunk ranges in request");
  Request r;
  r.hash.bytes = *hash;
  r.ranges = std::move(ranges).value();
  return r;
}

// Boundaries alternate start and end, and an odd count leaves the last range open. Ranges are
// therefore taken as whole pairs, except for that final lone start.
verified::ChunkRanges fit_request(const verified::ChunkRanges& wanted) {
  const auto& all = wanted.boundaries();
  std::size_t delta_bytes = 0;  // the boundaries' varints taken so far
  std::size_t taken = 0;
  std::uint64_t prev = 0;
  while (taken < all.size()) {
    const bool bounded = taken + 1 < all.size();
    const std::size_t count = bounded ? 2 : 1;
    std::size_t cost = varint_size(all[taken] - prev);
    if (bounded) cost += varint_size(all[taken + 1] - all[taken]);
    // The count's varint can itself grow, from one byte to two at 128 boundaries, so it is
    // measured afresh each round and kept out of delta_bytes.
    const std::size_t total = kHeaderSize + varint_size(taken + count) + delta_bytes + cost;
    if (taken + count > verified::ChunkRanges::kMaxBoundaries || total > kMaxRequestSize) break;
    delta_bytes += cost;
    prev = all[taken + count - 1];
    taken += count;
  }
  if (taken == all.size()) return wanted;
  // Everything before the first range left out.
  return wanted & verified::ChunkRanges::range(0, all[taken]);
}

std::optional<std::uint64_t> peer_stream_code(const Error& error) {
  // The net layer words these as "stream reset by peer with code N" and
  // "stream stopped by peer with code N".
  static constexpr std::string_view kMarkers[] = {"reset by peer with code ", "stopped by peer with code "};
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const std::string& text = e->message();
    for (std::string_view marker : kMarkers) {
      const auto at = text.find(marker);
      if (at == std::string::npos) continue;
      const char* first = text.data() + at + marker.size();
      const char* last = text.data() + text.size();
      std::uint64_t code = 0;
      auto [ptr, ec] = std::from_chars(first, last, code);
      // Digits that overflow 64 bits or are absent are skipped, and the search goes on through the
      // causes.
      if (ec == std::errc() && ptr != first) return code;
    }
  }
  return std::nullopt;
}

}  // namespace zof::blobs
