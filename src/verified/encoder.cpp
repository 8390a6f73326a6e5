/*
 * Produces the verified stream in pieces of whatever size the caller's buffers have. The size
 * header goes out first, then load_next() takes one item at a time from the tree walk, and next()
 * reads it from the outboard or the blob straight into the output. Progress is kept in
 * header_sent_ and item_, so a call can stop in the middle of either.
 */
#include <cstring>

#include "verified/stream.hpp"

namespace zof::verified {

Encoder::Encoder(std::uint64_t size, const ChunkRanges& requested, ReadAt data, ReadAt outboard)
    : data_(std::move(data)),
      outboard_(std::move(outboard)),
      walk_(size, effective_ranges(size, requested)),
      total_(encoded_size(size, requested)) {
  // Least significant byte first, the order in which Decoder::start() reassembles it: 300 becomes
  // 0x2c, 0x01, then zeros.
  for (std::size_t i = 0; i < kSizeLen; ++i) header_[i] = static_cast<std::uint8_t>(size >> (8 * i));
}

void Encoder::load_next() {
  // Zero-length items (the empty blob's only group) are skipped here, so
  // that done() turns true as soon as the last byte is out.
  while (auto step = walk_.next()) {
    if (step->is_leaf) {
      if (step->len == 0) continue;
      item_ = Item{false, step->offset, step->len, 0};
    } else {
      item_ = Item{true, step->node.index * kPairLen, kPairLen, 0};
    }
    return;
  }
  item_.reset();
  done_ = true;
}

// Returns less than out.size() only once the stream is done. After a failed read every later call
// returns the same error, and bytes written earlier in the failing call are not reported.
Result<std::size_t> Encoder::next(std::span<std::uint8_t> out) {
  if (error_) return *error_;
  std::size_t written = 0;
  while (written < out.size() && !done_) {
    if (header_sent_ < kSizeLen) {
      const std::size_t take = std::min(kSizeLen - header_sent_, out.size() - written);
      std::memcpy(out.data() + written, header_ + header_sent_, take);
      header_sent_ += take;
      written += take;
      if (header_sent_ == kSizeLen) load_next();
      continue;
    }
    // Set here: the header is complete, and load_next() either filled item_ or set done_.
    Item& item = *item_;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(item.len - item.done, out.size() - written));
    const ReadAt& reader = item.from_outboard ? outboard_ : data_;
    if (auto s = reader(item.offset + item.done, out.subspan(written, take)); !s.ok()) {
      error_ = std::move(s).error().context(item.from_outboard ? "reading the outboard"
                                                                : "reading the blob");
      return *error_;
    }
    item.done += take;
    written += take;
    if (item.done == item.len) load_next();
  }
  return written;
}

Result<Bytes> encode(ByteSpan data, ByteSpan outboard, const ChunkRanges& requested) {
  Encoder enc(data.size(), requested, memory_reader(data), memory_reader(outboard));
  Bytes out(static_cast<std::size_t>(enc.total_size()));
  ZOF_TRY(std::size_t n, enc.next(out));
  if (n != out.size() || !enc.done()) return Error("internal error: response length mismatch");
  return out;
}

}  // namespace zof::verified
