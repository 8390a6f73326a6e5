/*
 * Looks a path up in the embedded table, decompresses the entry on first request and answers later
 * requests with copies from a process-wide map.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <map>
#include <mutex>

namespace zof::shell {

Result<Asset> load_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Reached for "" and for paths made of slashes alone; "/assets/a.js" has become "assets/a.js" by
  // now, the form the table uses.
  if (path.empty()) path = "index.html";
  static std::mutex mu;
  static std::map<std::string, Asset, std::less<>> unpacked;
  // Held through decompression too, so two first requests for one file cannot both unpack it.
  std::lock_guard lock(mu);
  if (auto it = unpacked.find(path); it != unpacked.end()) return it->second;
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.path != path) continue;
    std::string bytes(a.raw_size, '\0');
    std::size_t n = bytes.size();
    // n goes in as the buffer's capacity and comes out as the bytes written, so a stream that
    // unpacks to fewer than raw_size is also rejected.
    if (BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<std::uint8_t*>(bytes.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != a.raw_size) {
      return Error("built-in file " + std::string(path) + " is damaged");
    }
    Asset asset{std::string(a.content_type), std::move(bytes)};
    unpacked.emplace(std::string(path), asset);
    return asset;
  }
  return Error("no built-in file " + std::string(path));
}

}  // namespace zof::shell
