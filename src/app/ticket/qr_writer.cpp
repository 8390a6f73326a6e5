/*
 * Encodes ASCII text as a QR code and draws it with half-block characters. encode_qr copies
 * ZXing's matrix into a QrModules, whose at() the drawing uses for the symbol and the border
 * alike.
 */
#include "app/ticket/qr_writer.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

#include <exception>

namespace zof::ticket {
namespace {

// The writer maps 0..8 onto the four levels in pairs; 3 and 4 are level M.
constexpr int kEccLevelM = 4;
// Version 40 at level M holds 2,331 bytes.
constexpr std::size_t kMaxQrBytes = 2331;

}  // namespace

Result<QrModules> encode_qr(std::string_view text) {
  if (text.size() > kMaxQrBytes) return Error("cannot make a QR code: the text is too long");
  for (unsigned char c : text) {
    if (c >= 0x80) return Error("cannot make a QR code: the text is not ASCII");
  }
  try {
    auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                      .setEncoding(ZXing::CharacterSet::ISO8859_1)
                      .setEccLevel(kEccLevelM)
                      .setMargin(0)
                      .encode(std::string(text), 0, 0);
    QrModules out;
    out.size = matrix.width();
    // QrModules keeps one side length for both directions, so a matrix that is not square cannot
    // be stored.
    if (out.size <= 0 || matrix.height() != out.size) return Error("cannot make a QR code: unexpected matrix shape");
    out.dark.resize(static_cast<std::size_t>(out.size) * out.size);
    for (int y = 0; y < out.size; ++y) {
      for (int x = 0; x < out.size; ++x) out.dark[static_cast<std::size_t>(y) * out.size + x] = matrix.get(x, y);
    }
    return out;
  } catch (const std::exception& e) {
    return Error(std::string("cannot make a QR code: ") + e.what());
  }
}

std::string render_qr_for_terminal(const QrModules& qr, int quiet) {
  // Upper and lower half blocks pair two module rows in one line of text.
  static constexpr std::string_view kBoth = "\u2588", kUpper = "\u2580", kLower = "\u2584", kNone = " ";
  std::string out;
  const int from = -quiet, to = qr.size + quiet;
  for (int y = from; y < to; y += 2) {
    for (int x = from; x < to; ++x) {
      const bool top_light = !qr.at(x, y);
      // at() is false outside the symbol, so the quiet zone comes out light. The number of rows is
      // odd for a QR code: 21 modules with a quiet zone of 2 give 25 rows and 13 lines, and the
      // lower half of the last line has no row, so it is left unpainted.
      const bool bottom_light = y + 1 < to && !qr.at(x, y + 1);
      out += top_light ? (bottom_light ? kBoth : kUpper) : (bottom_light ? kLower : kNone);
    }
    out += '\n';
  }
  return out;
}

}  // namespace zof::ticket
