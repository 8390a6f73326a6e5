// A FIFO of variable-sized packets in one contiguous byte buffer. A packet is
// read from the TUN device straight into its slot; a slot that is reserved but
// not committed (a dropped packet) costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zof::netlab {

class PacketRing {
 public:
  explicit PacketRing(std::size_t capacity_bytes);

  // Space for a packet of up to `max_len` bytes, or an empty span when full.
  // Valid until the next reserve() or commit().
  std::span<std::byte> reserve(std::size_t max_len);
  // Appends the packet written into the last reservation.
  void commit(std::size_t len, std::int64_t release_ns);

  bool empty() const { return head_ == tail_; }
  std::int64_t front_release_ns() const;
  std::span<const std::byte> front() const;
  void pop();

  std::size_t capacity() const { return capacity_; }

 private:
  struct Header {
    std::int64_t release_ns;
    std::uint32_t len;  // kWrapMarker: the records continue at offset 0
    std::uint32_t reserved;
  };
  static constexpr std::uint32_t kWrapMarker = 0xffffffff;
  static constexpr std::size_t kAlign = 16;
  static_assert(sizeof(Header) == kAlign);

  static std::size_t record_size(std::size_t len) {
    return (sizeof(Header) + len + kAlign - 1) / kAlign * kAlign;
  }
  Header* header_at(std::size_t offset) const;
  void skip_wrap();

  std::size_t capacity_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t head_ = 0, tail_ = 0;
  // Where the last reservation starts, and whether taking it wraps the tail.
  std::size_t reserved_at_ = 0;
  bool reserved_wraps_ = false;
};

}  // namespace zof::netlab
