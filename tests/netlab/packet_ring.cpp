/*
 * Keeps each packet as a header plus payload in one unbroken stretch of a circular buffer, so a
 * payload is never split across the end. reserve() picks a place without moving either offset,
 * commit() writes the header there and advances the tail, and pop() advances the head, jumping to
 * 0 where the records wrapped.
 */
#include "packet_ring.hpp"

#include <cassert>
#include <cstring>

namespace zof::netlab {

// Invariant: head_ == tail_ exactly when the ring is empty, and then both are
// 0. A reservation never lets tail_ catch up with head_ from behind.

PacketRing::PacketRing(std::size_t capacity_bytes)
    : capacity_(capacity_bytes / kAlign * kAlign),
      buffer_(new std::byte[capacity_]) {}

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "records are 16-byte aligned");

PacketRing::Header* PacketRing::header_at(std::size_t offset) const {
  return std::launder(reinterpret_cast<Header*>(buffer_.get() + offset));
}

std::span<std::byte> PacketRing::reserve(std::size_t max_len) {
  // The size includes the header and is rounded up to 16: a max_len of 20 needs 48 bytes, and the
  // span returned holds 32.
  std::size_t need = record_size(max_len);
  if (tail_ >= head_) {
    if (capacity_ - tail_ >= need) {
      reserved_at_ = tail_;
      reserved_wraps_ = false;
    } else if (need < head_) {
      reserved_at_ = 0;
      reserved_wraps_ = true;
    } else {
      return {};
    }
  } else if (need < head_ - tail_) {
    reserved_at_ = tail_;
    reserved_wraps_ = false;
  } else {
    return {};
  }
  return {buffer_.get() + reserved_at_ + sizeof(Header), need - sizeof(Header)};
}

void PacketRing::commit(std::size_t len, std::int64_t release_ns) {
  // Both offsets are multiples of 16, so any gap before the end has room for this marker; with no
  // gap, skip_wrap() recognises the end by head_ == capacity_.
  if (reserved_wraps_ && tail_ < capacity_) {
    *header_at(tail_) = Header{0, kWrapMarker, 0};
  }
  *header_at(reserved_at_) = Header{release_ns, static_cast<std::uint32_t>(len), 0};
  tail_ = reserved_at_ + record_size(len);
  reserved_wraps_ = false;
  reserved_at_ = tail_;
}

void PacketRing::skip_wrap() {
  if (head_ == capacity_ || (head_ != tail_ && header_at(head_)->len == kWrapMarker)) head_ = 0;
}

std::int64_t PacketRing::front_release_ns() const {
  assert(!empty());
  return header_at(head_)->release_ns;
}

std::span<const std::byte> PacketRing::front() const {
  assert(!empty());
  const Header* h = header_at(head_);
  return {buffer_.get() + head_ + sizeof(Header), h->len};
}

void PacketRing::pop() {
  assert(!empty());
  head_ += record_size(header_at(head_)->len);
  if (head_ == tail_) {
    head_ = tail_ = 0;
    return;
  }
  skip_wrap();
}

}  // namespace zof::netlab
