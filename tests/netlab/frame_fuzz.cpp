// Any bytes a TUN device hands over are costed without reading out of bounds,
// and a frame never costs less than the IP bytes it carries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(data), size);
  for (bool vnet : {false, true}) {
    zof::netlab::WireCost cost = zof::netlab::wire_cost(frame, vnet);
    std::size_t carried = vnet && size >= zof::netlab::kVnetHeaderLen ? size - zof::netlab::kVnetHeaderLen : size;
    if (cost.segments == 0 || cost.ip_bytes < carried) __builtin_trap();
  }
  return 0;
}
