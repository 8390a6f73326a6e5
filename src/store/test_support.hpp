// Helpers shared by the store's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/bytes.hpp"
#include "testing/temp_dir.hpp"
#include "store/store.hpp"
#include "verified/test_support.hpp"

namespace zof::store::testing {

using verified::testing::random_bytes;

// A fresh directory under the system's temporary directory, removed afterwards.
using testkit::TempDir;

inline void write_file(const std::filesystem::path& path, ByteSpan data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves `requested` of a blob from one store and writes the response into
// another through a decoder, fed in pieces of `piece` bytes.
inline Status transfer(const Store& from, Store& to, const Hash& hash, const verified::ChunkRanges& requested,
                       std::size_t piece = 7000) {
  ZOF_TRY(BlobEncoder enc, from.encode(hash, requested));
  ZOF_TRY(BlobWriter writer, to.begin_write(hash));
  verified::Decoder dec(hash, requested, writer.known_size());
  Bytes buf(piece);
  for (;;) {
    ZOF_TRY(std::size_t n, enc.next(buf));
    if (n == 0) break;
    ZOF_CHECK(writer.feed(dec, ByteSpan(buf).first(n)));
  }
  ZOF_CHECK(dec.finish());
  return writer.flush();
}

}  // namespace zof::store::testing
