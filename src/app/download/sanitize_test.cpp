#include "app/download/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(SanitizeFileName, IsIdempotent) {
  for (std::string in : {"a?b", "CON.txt", "x...", "...", "\x01", "COM3"}) {
    std::string once = sanitize_file_name(in);
    EXPECT_EQ(sanitize_file_name(once), once) << in;
  }
}

}  // namespace
}  // namespace zof::app
