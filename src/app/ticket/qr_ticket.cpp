/*
 * Turns a picture of a QR code into a ticket in three steps: load the grey pixels, read the first
 * symbol's bytes with ZXing, and reduce that text, bare or a link, to the ticket in it. A failing
 * step ends the chain with its own Error, and a ticket is returned only once parse_ticket accepts
 * it.
 */
#include <ZXing/ReadBarcode.h>

#include "app/deeplink/deep_link.hpp"
#include "app/ticket/qr.hpp"
#include "app/ticket/ticket.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace zof::ticket {
namespace {

constexpr const char* kNoQr = "No QR code found in that image.";
constexpr const char* kBadQr = "Couldn't read that QR code.";
constexpr const char* kEmptyQr = "That QR code is empty.";
constexpr const char* kNotTicket = "That QR code isn't a zof ticket or link.";

}  // namespace

Result<std::string> read_first_qr(const GrayImage& image) {
  ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  // Symbols that are found but cannot be decoded are reported too, so that a
  // damaged code reads as such rather than as no code at all.
  hints.setReturnErrors(true);
  ZXing::Results results;
  try {
    results = ZXing::ReadBarcodes(view, hints);
  } catch (const std::exception& e) {
    return Error(kBadQr, Error(e.what()));
  }
  if (results.empty()) return Error(kNoQr);
  const ZXing::Result& first = results.front();
  if (!first.isValid()) return Error(kBadQr, Error(ZXing::ToString(first.error())));
  // The raw bytes are passed on without a character set conversion; ticket_from_qr_text refuses
  // them if they are not UTF-8.
  const ZXing::ByteArray& bytes = first.bytes();
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> ticket_from_qr_text(std::string_view content) {
  if (!is_valid_utf8(content)) return Error(kBadQr);
  // parse_ticket allows whitespace only at the ends, so a ticket broken over several lines has to
  // be joined first.
  std::string text = strip_all_whitespace(content);
  if (text.empty()) return Error(kEmptyQr);

  std::string ticket = text;
  if (auto url = Url::parse(text); url.ok()) {
    // App links are tried before the web rules. A URL of another scheme that yields no ticket is
    // refused, and text that is no URL goes on to parse_ticket unchanged.
    if (auto from_link = app::ticket_from_deep_link(*url)) {
      ticket = std::move(*from_link);
    } else if (url->scheme() == "http" || url->scheme() == "https") {
      if (url->fragment() && !url->fragment()->empty()) {
        ticket = strip_all_whitespace(*url->fragment());
      } else {
        bool found = false;
        if (url->query()) {
          for (const auto& [name, value] : parse_form_urlencoded(*url->query())) {
            if (name != "ticket") continue;
            ticket = strip_all_whitespace(value);
            found = true;
            break;
          }
        }
        if (!found) return Error(kNotTicket);
      }
    } else {
      return Error(kNotTicket);
    }
  }
  if (!parse_ticket(ticket).ok()) return Error(std::string(kBadTicketMessage));
  return ticket;
}

Result<std::string> decode_qr_ticket(const std::filesystem::path& path) {
  ZOF_TRY(GrayImage image, load_gray_image(path));
  ZOF_TRY(std::string content, read_first_qr(image));
  return ticket_from_qr_text(content);
}

}  // namespace zof::ticket
