// Shared driver of the relay frame fuzz targets: the input is split into
// reads of varying size (as TLS records arrive), framed by FrameReader and
// each frame parsed with the parser for its type, the way the server or the
// client does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay/protocol.hpp"

namespace zof::relay {

template <class OnFrame>
void fuzz_frames(const std::uint8_t* data, std::size_t size, OnFrame on_frame) {
  if (size == 0) return;
  // The first byte picks the read size.
  std::size_t chunk = 1 + data[0] * 67u;
  ++data;
  --size;
  FrameReader reader;
  for (std::size_t off = 0; off < size;) {
    std::size_t n = chunk < size - off ? chunk : size - off;
    auto dst = reader.prepare(n);
    std::memcpy(dst.data(), data + off, n);
    reader.commit(n);
    off += n;
    for (;;) {
      auto f = reader.next();
      if (!f.ok()) return;  // the stream ends at an over-long frame
      if (!*f) break;
      on_frame(**f);
    }
  }
}

}  // namespace zof::relay
