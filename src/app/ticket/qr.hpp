// Reading a ticket from a picture of its QR code: the bare ticket, a deep link
// or a web link that carries it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zof::ticket {

// An 8-bit grayscale (luminance) picture.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height, row by row
};

// Pictures above this many pixels are refused before their pixels are
// decoded, so a hostile file cannot make us allocate gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;
inline constexpr std::uintmax_t kMaxImageFileBytes = 64ull * 1024 * 1024;

// PNG, JPEG or GIF (the first frame), by content. Fails with
// "Couldn't read that image (PNG, JPEG, or GIF)." (the reason as cause).
Result<GrayImage> load_gray_image(const std::filesystem::path& path);
Result<GrayImage> decode_gray_image(std::string_view file_bytes);

// The content of the first QR symbol found, as bytes.
Result<std::string> read_first_qr(const GrayImage& image);

// The ticket in a QR code's text: whitespace removed, links unwrapped, checked
// with parse_ticket. Fails with the user-facing messages only.
Result<std::string> ticket_from_qr_text(std::string_view content);

// The decode_qr_ticket command: the ticket text, or one of its messages.
Result<std::string> decode_qr_ticket(const std::filesystem::path& path);

}  // namespace zof::ticket
