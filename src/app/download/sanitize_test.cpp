#include "app/download/sanitize.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zof::app {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(SanitizeFileName, FollowsTheRule) {
  const Case cases[] = {
      // Ordinary names pass unchanged, UTF-8 included.
      {"report.pdf", "report.pdf"},
      {".profile", ".profile"},
      {"Fotos Ägypten 2024", "Fotos Ägypten 2024"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is past the C1 range
      // Trailing dots and spaces go; inner and leading ones stay.
      {"report...", "report"},
      {"notes. . ", "notes"},
      {"  lead", "  lead"},
      {"a.b.c", "a.b.c"},
      // Reserved characters become "_".
      {"what?.txt", "what_.txt"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      // Control characters and U+007F to U+009F become "_", one each.
      {std::string("nul\0x", 5), "nul_x"},
      {"tab\there\nnew", "tab_here_new"},
      {"del\x7F", "del_"},
      {"c1\xC2\x80\xC2\x9F", "c1__"},
      // Device names by their stem (before the first "."), any case.
      {"CON.txt", "_CON.txt"},
      {"con", "_con"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"nul.", "_nul"},
      {"COM1", "_COM1"},
      {"com9.log", "_com9.log"},
      {"LPT5.doc", "_LPT5.doc"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"xCON", "xCON"},
      // Nothing left: "file".
      {"", "file"},
      {"...", "file"},
      {". .", "file"},
      // A removed trailing dot cannot hide a device name, and a replaced
      // character can make one appear only where the rule says.
      {"PRN. ", "_PRN"},
      {"LPT1?", "LPT1_"},
      // Bytes that are not UTF-8 are kept out of the name.
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input: " << c.in;
  }
}

// The parts joined. Out of line: g++ 12 misreads its own inlined std::string
// concatenation of long strings as an out-of-bounds read.
[[gnu::noinline]] std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// A name never ends up longer than a file system takes (255 bytes): the
// stem gives way, at a character boundary, and the extension stays.
TEST(SanitizeFileName, FitsIn255Bytes) {
  std::string u_umlaut;
  for (int i = 0; i < 128; ++i) u_umlaut += "\xC3\xBC";
  std::string replaced;
  for (int i = 0; i < 85; ++i) replaced += "\xEF\xBF\xBD";
  const Case cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {cat({std::string(300, 'x'), ".txt"}), cat({std::string(251, 'x'), ".txt"})},
      // A device name's "_" pushes a 255-byte name over.
      {cat({"CON.", std::string(247, 'y'), ".txt"}), cat({"_CON.", std::string(246, 'y'), ".txt"})},
      // Two-byte characters: 254 bytes, not half a character more.
      {u_umlaut, u_umlaut.substr(0, 254)},
      // Each byte that is not UTF-8 grows to three.
      {std::string(255, '\xFF'), replaced},
      // An "extension" that leaves no room for a stem is none.
      {cat({"a.", std::string(300, 'e')}), cat({"a.", std::string(253, 'e')})},
      // What is left after the cut follows the rules too.
      {cat({std::string(300, ' '), "x"}), "file"},
      {cat({"CON", std::string(300, ' '), "y"}), "_CON"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input of " << c.in.size() << " bytes: " << c.in.substr(0, 8);
  }
}

TEST(SanitizeFileName, IsIdempotent) {
  for (std::string in : {"a?b", "CON.txt", "x...", "...", "\x01", "COM3", "CON.x.y", "_CON"}) {
    std::string once = sanitize_file_name(in);
    EXPECT_EQ(sanitize_file_name(once), once) << in;
  }
}

}  // namespace
}  // namespace zof::app
