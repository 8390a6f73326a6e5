// Drawing a QR code of a text (a ticket's share link): error-correction level
// M, the smallest version that holds the text, each character one byte, no
// quiet zone of its own. The terminal front end draws it with block
// characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zof::ticket {

struct QrModules {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row

  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y) * size + x];
  }
};

// Fails with "cannot make a QR code: <reason>" (too long, not Latin-1 text).
Result<QrModules> encode_qr(std::string_view text);

// The code as lines of text, two module rows per line, with a quiet zone of
// `quiet` modules. Light modules are drawn as full blocks and dark ones as
// spaces, which reads correctly on the usual dark terminal background.
std::string render_qr_for_terminal(const QrModules& qr, int quiet = 2);

}  // namespace zof::ticket
