// Image decoding with stb_image, compiled here with only the three formats we
// accept (less code exposed to hostile files) and with its functions static to
// this file, so no other copy of stb_image in the program can clash.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <iterator>
#include <limits>
#include <system_error>

#include "app/ticket/qr.hpp"

namespace {
// stb_image grows its inflate buffer on demand, so a small compressed file
// could still ask for gigabytes; every allocation it makes is capped here.
// The cap leaves room for the largest accepted picture at 16 bits and 4 channels.
constexpr std::size_t kMaxDecoderAllocation = std::size_t{640} * 1024 * 1024;
void* bounded_malloc(std::size_t n) { return n > kMaxDecoderAllocation ? nullptr : std::malloc(n); }
void* bounded_realloc(void* p, std::size_t n) { return n > kMaxDecoderAllocation ? nullptr : std::realloc(p, n); }

// stb copies a chunk's bytes with memcpy even when the chunk is empty, and a
// PNG whose first IDAT chunk is empty makes that copy go to a buffer not yet
// allocated: memcpy(nullptr, src, 0), which is undefined, and from which the
// compiler may conclude the buffer is non-null and drop stb's later checks.
void* copy_bytes(void* to, const void* from, std::size_t n) {
  return n == 0 ? to : std::memcpy(to, from, n);
}
}  // namespace

#define STBI_MALLOC(sz) bounded_malloc(sz)
#define STBI_REALLOC(p, newsz) bounded_realloc(p, newsz)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS (1 << 16)
// stb's own casts reach us through the allocation macros above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#define memcpy(to, from, n) copy_bytes(to, from, n)
#include <stb/stb_image.h>
#undef memcpy
#pragma GCC diagnostic pop

namespace zof::ticket {
namespace {

constexpr const char* kBadImage = "Couldn't read that image (PNG, JPEG, or GIF).";

Error bad_image(std::string reason) { return Error(kBadImage, Error(std::move(reason))); }

}  // namespace

Result<GrayImage> load_gray_image(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return bad_image(ec.message());
  if (size > kMaxImageFileBytes) return bad_image("the file is too large");
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<int>::max())) return bad_image("the file is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad_image("cannot open the file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return bad_image("cannot read the file");
  return decode_gray_image(bytes);
}

Result<GrayImage> decode_gray_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageFileBytes) return bad_image("the file is too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(data, len, &w, &h, &channels) == 0) {
    return bad_image(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "unknown format");
  }
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxImagePixels) {
    return bad_image("the picture is too large");
  }
  int dw = 0, dh = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &dw, &dh, &channels, 1);
  if (pixels == nullptr) return bad_image(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "corrupt data");
  GrayImage img;
  img.width = dw;
  img.height = dh;
  img.pixels.assign(pixels, pixels + static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh));
  stbi_image_free(pixels);
  return img;
}

}  // namespace zof::ticket
