// Internal: the byte buffers behind a stream. Data in the send buffer stays
// at a fixed address until the peer acknowledges it, because ngtcp2 keeps
// pointing at it for retransmission.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace zof::net::detail {

inline constexpr std::size_t kStreamBlock = 64u << 10;

// Recycles stream blocks within one connection: allocating and freeing
// 64 KiB blocks at a gigabyte a second costs more in page faults than the
// copies themselves.
class BlockPool {
 public:
  Bytes take();
  void give(Bytes&& b);

 private:
  static constexpr std::size_t kMaxFree = 64;
  std::vector<Bytes> free_;
};

class SendBuffer {
 public:
  explicit SendBuffer(BlockPool* pool) : pool_(pool) {}
  // Copies as much of data as fits under limit bytes of unacknowledged data.
  std::size_t append(ByteSpan data, std::size_t limit);
  std::size_t held() const { return static_cast<std::size_t>(written_ - acked_); }
  std::uint64_t written() const { return written_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  bool has_unsent() const { return sent_ < written_; }
  // Points vecs at unsent data, in order; returns the number used.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max_vecs) const;
  void mark_sent(std::size_t n) { sent_ += n; }
  // The peer acknowledged everything below offset.
  void ack_to(std::uint64_t offset);
  void release();

 private:
  BlockPool* pool_;
  std::deque<Bytes> blocks_;  // all full (kStreamBlock) but the last
  std::uint64_t base_ = 0;    // stream offset of blocks_.front()[0]
  std::uint64_t acked_ = 0, sent_ = 0, written_ = 0;
};

class RecvBuffer {
 public:
  explicit RecvBuffer(BlockPool* pool) : pool_(pool) {}
  void append(const std::uint8_t* data, std::size_t n);
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();

 private:
  BlockPool* pool_;
  std::deque<Bytes> blocks_;
  std::size_t head_ = 0;  // read position in blocks_.front()
  std::size_t size_ = 0;
};

}  // namespace zof::net::detail
