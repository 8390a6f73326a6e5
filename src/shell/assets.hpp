// The interface's files, compiled into the program Brotli-compressed (the
// build's embed_assets step writes the table) and unpacked on request: the
// window shows nothing that is read from disk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative, "/" separated: "index.html", "assets/index-1a2b.js"
  std::string_view content_type;
  const unsigned char* data;  // Brotli
  std::size_t size;
  std::size_t raw_size;
};

std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The asset at `path` ("" and "/" mean index.html), unpacked. Unpacked assets
// are kept, so each is unpacked once. Thread-safe.
Result<Asset> load_asset(std::string_view path);

}  // namespace zof::shell
