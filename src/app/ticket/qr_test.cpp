/*
 * Checks the way from a picture to a ticket. The helpers encode text with ZXing, paint it into a
 * grey canvas and save it as PNG, JPEG or GIF; decode() then runs decode_qr_ticket on the file and
 * folds success and failure into one string to compare. The last test hands text straight to
 * ticket_from_qr_text and needs no picture.
 */
#include "app/ticket/qr.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <fstream>

#include "app/ticket/ticket.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zof::ticket {
namespace {

namespace fs = std::filesystem;

// The messages are spelled out again, not shared with the code under test, so a changed wording
// fails a test.
constexpr const char* kBadImage = "Couldn't read that image (PNG, JPEG, or GIF).";
constexpr const char* kNoQr = "No QR code found in that image.";
constexpr const char* kBadQr = "Couldn't read that QR code.";
constexpr const char* kEmpty = "That QR code is empty.";
constexpr const char* kNotTicket = "That QR code isn't a zof ticket or link.";
const std::string kBadTicket(kBadTicketMessage);

using testkit::TempDir;

// Makes a real key pair each time because parse_ticket refuses an endpoint id that is not a valid
// Ed25519 point. The text therefore differs between runs, and `fill` sets only the hash.
std::string make_ticket(std::uint8_t fill) {
  EXPECT_GE(sodium_init(), 0);
  Ticket t;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(t.endpoint_id.data(), sk);
  t.hash.fill(fill);
  return format_ticket(t);
}

// A QR symbol of `text` drawn at `scale` pixels per module onto a white
// canvas at (x, y).
void draw_qr(GrayImage& img, const std::string& text, int x, int y, int scale = 3) {
  // Nothing checks bounds, so the canvas must have room for the symbol at (x, y). The writer adds
  // no margin, so the light border has to come from the white canvas.
  ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  writer.setMargin(0);
  ZXing::BitMatrix m = writer.encode(text, 0, 0);
  for (int my = 0; my < m.height(); ++my) {
    for (int mx = 0; mx < m.width(); ++mx) {
      if (!m.get(mx, my)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          // Module (2, 1) at x = y = 30 and scale 3 in a 420-pixel-wide image starts at row 33,
          // column 36, which is index 33 * 420 + 36 = 13896.
          img.pixels[static_cast<std::size_t>((y + my * scale + dy) * img.width + x + mx * scale + dx)] = 0;
        }
      }
    }
  }
}

GrayImage canvas(int w, int h) {
  GrayImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(static_cast<std::size_t>(w * h), 255);
  return img;
}

GrayImage qr_image(const std::string& text) {
  // At 3 pixels per module, the 30-pixel offset leaves ten light modules, more than the four a QR
  // code needs.
  GrayImage img = canvas(420, 420);
  draw_qr(img, text, 30, 30);
  return img;
}

void write_png(const fs::path& p, const GrayImage& img) {
  ASSERT_NE(stbi_write_png(p.c_str(), img.width, img.height, 1, img.pixels.data(), img.width), 0);
}

void write_jpeg(const fs::path& p, const GrayImage& img) {
  ASSERT_NE(stbi_write_jpg(p.c_str(), img.width, img.height, 1, img.pixels.data(), 95), 0);
}

// A minimal GIF writer: a 256-grey palette and LZW codes that stay 9 bits wide
// because a clear code comes before the code table could grow.
void write_gif(const fs::path& p, const GrayImage& img) {
  std::string out = "GIF89a";
  auto u16 = [&](int v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  u16(img.width);
  u16(img.height);
  out += static_cast<char>(0xF7);  // global table, 8 bits of colour, 256 entries
  out += '\0';
  out += '\0';
  // Entry i is the grey (i, i, i), so a pixel's value serves unchanged as its palette index and
  // its LZW code.
  for (int i = 0; i < 256; ++i) out.append(3, static_cast<char>(i));
  out += ',';
  u16(0);
  u16(0);
  u16(img.width);
  u16(img.height);
  out += '\0';
  out += static_cast<char>(8);  // LZW minimum code size

  std::string codes;
  std::uint32_t acc = 0;
  int bits = 0;
  auto emit = [&](int code) {
    // Codes are packed from the low bit up. A clear code (256) on an empty accumulator writes byte
    // 00 and leaves a single 1 bit, which becomes the low bit of the next byte.
    acc |= static_cast<std::uint32_t>(code) << bits;
    bits += 9;
    while (bits >= 8) {
      codes += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  constexpr int kClear = 256, kEnd = 257;
  int run = 0;
  for (std::uint8_t px : img.pixels) {
    if (run == 0) emit(kClear);
    emit(px);
    // A decoder adds one table entry for each code after the first that follows a clear. 200
    // pixels make 199 entries, 258 to 456, which stays below 512, where codes would widen to 10
    // bits.
    run = (run + 1) % 200;
  }
  emit(kEnd);
  if (bits > 0) codes += static_cast<char>(acc & 0xff);
  for (std::size_t i = 0; i < codes.size(); i += 255) {
    std::size_t n = std::min<std::size_t>(255, codes.size() - i);
    out += static_cast<char>(n);
    out.append(codes, i, n);
  }
  out += '\0';
  out += ';';
  std::ofstream(p, std::ios::binary) << out;
}

std::string decode(const fs::path& p) {
  // The command shows the message alone; the cause is for diagnostics.
  auto r = decode_qr_ticket(p);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(QrTicket, PicturesInEveryFormat) {
  TempDir tmp;
  const std::string ticket = make_ticket(7);
  std::string split = ticket.substr(0, 40) + "\n" + ticket.substr(40, 40) + "\r\n  " + ticket.substr(80);
  struct Case {
    const char* name;
    std::string content;
    void (*write)(const fs::path&, const GrayImage&);
    std::string want;
  };
  // Text that is not a URL reaches parse_ticket and gets the bad-ticket message, while a URL that
  // carries no ticket gets the not-a-ticket one. Text of spaces alone fails before either.
  const Case cases[] = {
      {"bare ticket over lines.png", split, write_png, ticket},
      {"web link with fragment.png", "https://zof.example/receive#" + ticket, write_png, ticket},
      {"web link with query.jpg", "https://zof.example/receive?ticket=" + ticket, write_jpeg, ticket},
      {"deep link.gif", "zof://receive?ticket=" + ticket, write_gif, ticket},
      {"deep link without ticket.png", "zof://receive", write_png, std::string("error: ") + kNotTicket},
      {"unrelated web address.png", "https://example.com/about", write_png, std::string("error: ") + kNotTicket},
      {"mailto.png", "mailto:someone@example.com", write_png, std::string("error: ") + kNotTicket},
      {"plain words.png", "hello there friend", write_png, "error: " + kBadTicket},
      {"only spaces.png", "   ", write_png, std::string("error: ") + kEmpty},
  };
  for (const Case& c : cases) {
    fs::path p = tmp.path() / c.name;
    c.write(p, qr_image(c.content));
    EXPECT_EQ(decode(p), c.want) << c.name;
  }
}

// An empty IDAT chunk is legal anywhere among a PNG's IDAT chunks; one that
// comes first once made the decoder copy zero bytes to a null buffer.
TEST(QrTicket, PngWithAnEmptyFirstDataChunk) {
  TempDir tmp;
  const std::string ticket = make_ticket(0x5A);
  write_png(tmp.path() / "plain.png", qr_image(ticket));
  std::string png;
  {
    std::ifstream in(tmp.path() / "plain.png", std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // Length 0, type, and the CRC-32 of the type alone.
  const std::string empty_idat("\0\0\0\0IDAT\x35\xAF\x06\x1E", 12);
  // The 4-byte length stands before the type, so idat - 4 is where the first data chunk starts,
  // and the new chunk goes in whole ahead of it.
  png.insert(idat - 4, empty_idat);
  std::ofstream(tmp.path() / "empty-idat.png", std::ios::binary) << png;
  EXPECT_EQ(decode(tmp.path() / "empty-idat.png"), ticket);
}

TEST(QrTicket, TwoCodesInOnePictureGiveTheFirstReported) {
  TempDir tmp;
  const std::string a = make_ticket(1), b = make_ticket(2);
  GrayImage img = canvas(900, 420);
  draw_qr(img, a, 30, 30);
  draw_qr(img, b, 480, 30);
  fs::path p = tmp.path() / "two.png";
  write_png(p, img);
  auto first = read_first_qr(*load_gray_image(p));
  ASSERT_TRUE(first.ok());
  // Which symbol comes first is left open; decode_qr_ticket only has to give the same one as
  // read_first_qr.
  EXPECT_TRUE(*first == a || *first == b) << *first;
  EXPECT_EQ(decode(p), *first);
}

TEST(QrTicket, UnreadablePictures) {
  TempDir tmp;
  write_png(tmp.path() / "blank.png", canvas(200, 200));
  std::ofstream(tmp.path() / "notes.png") << "this is text, not a picture\n";
  // A PNG whose header claims 20000 x 20000 pixels: refused before decoding.
  write_png(tmp.path() / "huge.png", canvas(8, 8));
  {
    std::fstream f(tmp.path() / "huge.png", std::ios::in | std::ios::out | std::ios::binary);
    // Width and height start at byte 16, after the 8-byte signature and the header chunk's length
    // and type. Both are big-endian: 0x4E20 is 20000.
    f.seekp(16);
    const char dims[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    f.write(dims, 8);
  }
  std::string png;
  {
    std::ifstream in(tmp.path() / "blank.png", std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(tmp.path() / "truncated.png", std::ios::binary) << png.substr(0, png.size() / 2);
  struct Case {
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"blank.png", std::string("error: ") + kNoQr},
      {"notes.png", std::string("error: ") + kBadImage},
      {"huge.png", std::string("error: ") + kBadImage},
      {"truncated.png", std::string("error: ") + kBadImage},
      {"missing.png", std::string("error: ") + kBadImage},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(tmp.path() / c.file), c.want) << c.file;
  // decode() drops the cause, so this second load checks that the size was the reason for the
  // refusal.
  auto huge = load_gray_image(tmp.path() / "huge.png");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(), std::string(kBadImage) + ": the picture is too large");
}

TEST(QrTicket, TextOfTheCode) {
  const std::string t = make_ticket(9);
  struct Case {
    std::string content;
    std::string want;
  };
  // A non-empty fragment wins over the query, and the first ticket parameter over later ones. A
  // fragment is not percent-decoded, so "%20" stays and spoils the ticket, while "+" in a query
  // becomes a space and is stripped. An empty ticket parameter counts as found and fails as a bad
  // ticket.
  const Case cases[] = {
      {t, t},
      {" \t" + t + "\n", t},
      {t.substr(0, 10) + "\xE2\x80\x83" + t.substr(10), t},  // an em space inside
      {"HTTPS://zof.example/r#" + t, t},
      {"https://zof.example/r?ticket=" + t + "#", t},  // empty fragment: the query counts
      {"https://zof.example/r?x=1&ticket=" + t + "&ticket=blobx", t},
      {"https://zof.example/r#" + t.substr(0, 20) + "%20" + t.substr(20), "error: " + kBadTicket},
      {"https://zof.example/r?ticket=", "error: " + kBadTicket},
      {"https://zof.example/r#", std::string("error: ") + kNotTicket},
      {"zof://receive?ticket=" + t.substr(0, 5) + "+" + t.substr(5), t},
      {"zof://send?ticket=" + t, std::string("error: ") + kNotTicket},
      {"ftp://zof.example/#" + t, std::string("error: ") + kNotTicket},
      {"BLOB" + t.substr(4), "error: " + kBadTicket},
      {"\xff\xfe", std::string("error: ") + kBadQr},
      {"\n\r\t ", std::string("error: ") + kEmpty},
  };
  for (const Case& c : cases) {
    auto r = ticket_from_qr_text(c.content);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().to_string(), c.want) << c.content;
  }
}

}  // namespace
}  // namespace zof::ticket
