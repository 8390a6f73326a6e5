/*
 * Checks the QR writer against independent readings of its output. A share link is encoded, its
 * terminal drawing is parsed back module by module, and the same modules are painted as a picture
 * that must read back to the link and then to the ticket. A second test covers text that cannot be
 * encoded.
 */
#include "app/ticket/qr_writer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <ZXing/ReadBarcode.h>

#include "app/ticket/qr.hpp"
#include "app/ticket/share_link.hpp"
#include "app/ticket/ticket.hpp"

namespace zof::ticket {
namespace {

// Fills in a relay URL and both address families, so the link is longer than one made from an id
// and a hash alone.
std::string full_ticket() {
  EXPECT_GE(sodium_init(), 0);
  Ticket t;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(t.endpoint_id.data(), sk);
  t.hash.fill(0x5a);
  t.relay_url = "https://relay.zof.example/";
  t.direct_addresses = {*SocketAddr::parse("192.168.1.20:7823"), *SocketAddr::parse("[2001:db8::1]:7823")};
  return format_ticket(t);
}

// Reads the terminal drawing back into light/dark cells, one per module
// (quiet zone included): full block = both light, upper half = top light,
// lower half = bottom light, space = both dark.
std::vector<std::vector<bool>> light_cells(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start < drawing.size()) {
    // Relies on a newline after every line, the last included, as render_qr_for_terminal writes
    // them.
    std::size_t end = drawing.find('\n', start);
    std::string_view line(drawing.data() + start, end - start);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i += 1;
        continue;
      }
      // The block characters take three bytes each in UTF-8, while a space takes one, so the index
      // moves by bytes and not by characters.
      std::string_view ch = line.substr(i, 3);
      top.push_back(ch == "\u2588" || ch == "\u2580");
      bottom.push_back(ch == "\u2588" || ch == "\u2584");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
    start = end + 1;
  }
  return rows;
}

TEST(QrWriter, TheTerminalDrawingOfAShareLinkReadsBackAsItsTicket) {
  const std::string ticket = full_ticket();
  const std::string link = share_link(ticket);
  EXPECT_EQ(link, std::string(receive_page_url()) + "#" + ticket);

  auto qr = encode_qr(link);
  ASSERT_TRUE(qr.ok()) << qr.error().to_string();
  EXPECT_EQ((qr->size - 17) % 4, 0) << "a QR version's side is 17 + 4 * version";

  constexpr int kQuiet = 2;
  auto cells = light_cells(render_qr_for_terminal(*qr, kQuiet));
  const int side = qr->size + 2 * kQuiet;
  // light_cells returns two rows per line, an even number, but the side is odd, so one row more
  // than `side` is expected at the end.
  ASSERT_GE(static_cast<int>(cells.size()), side);
  for (int y = 0; y < side; ++y) {
    ASSERT_EQ(static_cast<int>(cells[static_cast<std::size_t>(y)].size()), side) << "row " << y;
    for (int x = 0; x < side; ++x) {
      EXPECT_EQ(cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                !qr->at(x - kQuiet, y - kQuiet))
          << x << "," << y;
    }
  }

  // Painted dark-on-light at 4 pixels per module, with a wider quiet zone.
  constexpr int kScale = 4, kMargin = 8;
  GrayImage img;
  img.width = img.height = (qr->size + 2 * kMargin) * kScale;
  img.pixels.assign(static_cast<std::size_t>(img.width) * img.height, 255);
  for (int y = 0; y < qr->size; ++y) {
    for (int x = 0; x < qr->size; ++x) {
      if (!qr->at(x, y)) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        for (int dx = 0; dx < kScale; ++dx) {
          // With kMargin 8 and kScale 4, module (0, 0) starts at pixel (32, 32), eight light
          // modules in from each edge.
          img.pixels[static_cast<std::size_t>(((y + kMargin) * kScale + dy) * img.width + (x + kMargin) * kScale +
                                              dx)] = 0;
        }
      }
    }
  }
  auto text = read_first_qr(img);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, link);
  auto back = ticket_from_qr_text(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, ticket);

  // read_first_qr returns only the text, so the picture is read again with ZXing to see the
  // error-correction level.
  ZXing::ImageView view(img.pixels.data(), img.width, img.height, ZXing::ImageFormat::Lum);
  auto result = ZXing::ReadBarcode(view);
  ASSERT_TRUE(result.isValid());
  EXPECT_EQ(result.ecLevel(), "M");
}

TEST(QrWriter, RefusesWhatNoCodeHolds) {
  // 3000 bytes are above the 2,331-byte limit and 1000 below it. The "\xc3\xa9" in the next case
  // is one letter in two bytes, both above 0x7f.
  EXPECT_FALSE(encode_qr(std::string(3000, 'a')).ok());
  auto non_ascii = encode_qr("caf\xc3\xa9");
  ASSERT_FALSE(non_ascii.ok());
  EXPECT_EQ(non_ascii.error().message(), "cannot make a QR code: the text is not ASCII");
  EXPECT_TRUE(encode_qr(std::string(1000, 'a')).ok());
}

}  // namespace
}  // namespace zof::ticket
