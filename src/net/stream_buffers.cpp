/*
 * Stores stream bytes in fixed-size blocks that go back to a shared pool once they are used up. On
 * the sending side data is copied in, lent out by pointer for packets and recycled when
 * acknowledged; on the receiving side it is appended at the back and copied out at the front.
 * Offsets are turned into block positions by plain division, which works because every send block
 * but the last is full. The buffers borrow the pool, so it must outlive them.
 */
#include "net/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace zof::net::detail {

Bytes BlockPool::take() {
  if (free_.empty()) {
    Bytes b;
    b.reserve(kStreamBlock);
    return b;
  }
  Bytes b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BlockPool::give(Bytes&& b) {
  // A block with too little capacity is refused, since a later append to it could reallocate and
  // move bytes that ngtcp2 still points at.
  if (free_.size() >= kMaxFree || b.capacity() < kStreamBlock) return;
  b.clear();
  free_.push_back(std::move(b));
}

std::size_t SendBuffer::append(ByteSpan data, std::size_t limit) {
  // The comparison keeps the unsigned subtraction from wrapping when more than limit is already
  // held.
  const std::size_t room = limit > held() ? limit - held() : 0;
  std::size_t left = std::min(room, data.size());
  const std::size_t total = left;
  const std::uint8_t* p = data.data();
  while (left > 0) {
    if (blocks_.empty() || blocks_.back().size() == kStreamBlock) {
      blocks_.push_back(pool_->take());  // reserved: never reallocated afterwards
    }
    Bytes& b = blocks_.back();
    const std::size_t n = std::min(left, kStreamBlock - b.size());
    b.insert(b.end(), p, p + n);
    p += n;
    left -= n;
  }
  written_ += total;
  return total;
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vecs, std::size_t max_vecs) const {
  std::size_t count = 0;
  std::uint64_t pos = sent_;
  while (pos < written_ && count < max_vecs) {
    // With base_ 0 and pos 70000, index is 1 and off is 4464 (70000 - 65536).
    const auto rel = static_cast<std::size_t>(pos - base_);
    const std::size_t index = rel / kStreamBlock;
    const std::size_t off = rel % kStreamBlock;
    const Bytes& b = blocks_[index];
    vecs[count].base = const_cast<std::uint8_t*>(b.data() + off);
    vecs[count].len = b.size() - off;
    pos += vecs[count].len;
    ++count;
  }
  return count;
}

void SendBuffer::ack_to(std::uint64_t offset) {
  if (offset <= acked_) return;
  acked_ = std::min(offset, written_);
  // A partly filled last block stays even when all its bytes are acknowledged, because append
  // continues in it.
  while (!blocks_.empty() && blocks_.front().size() == kStreamBlock && base_ + kStreamBlock <= acked_) {
    pool_->give(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kStreamBlock;
  }
}

void SendBuffer::release() {
  for (auto& b : blocks_) pool_->give(std::move(b));
  blocks_.clear();
  // Moving all offsets to written_ leaves nothing held or unsent, and the next append starts a new
  // block at the right offset.
  base_ = written_;
  acked_ = sent_ = written_;
}

void RecvBuffer::append(const std::uint8_t* data, std::size_t n) {
  size_ += n;
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size() == kStreamBlock) blocks_.push_back(pool_->take());
    Bytes& b = blocks_.back();
    const std::size_t k = std::min(n, kStreamBlock - b.size());
    b.insert(b.end(), data, data + k);
    data += k;
    n -= k;
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !blocks_.empty()) {
    Bytes& b = blocks_.front();
    const std::size_t k = std::min(out.size() - done, b.size() - head_);
    std::memcpy(out.data() + done, b.data() + head_, k);
    done += k;
    head_ += k;
    if (head_ == b.size() && (b.size() == kStreamBlock || blocks_.size() > 1)) {
      pool_->give(std::move(b));
      blocks_.pop_front();
      head_ = 0;
    } else if (head_ == b.size()) {
      b.clear();  // keep the last block's memory for the next append
      head_ = 0;
      // The emptied block stays in the deque, so without this break the loop would spin, copying
      // zero bytes.
      break;
    }
  }
  size_ -= done;
  return done;
}

void RecvBuffer::clear() {
  for (auto& b : blocks_) pool_->give(std::move(b));
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

}  // namespace zof::net::detail
