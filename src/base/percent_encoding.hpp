// Percent-encoding and -decoding with the URL standard's encode sets. Input is
// UTF-8; every byte above 0x7E is in every set, so encoding byte by byte is the
// same as UTF-8 percent-encoding code point by code point.
#pragma once

#include <string>
#include <string_view>

namespace zof {

enum class PercentEncodeSet {
  kC0Control,       // C0 controls and everything above '~'
  kFragment,        // + space " < > `
  kQuery,           // C0 + space " # < >
  kSpecialQuery,    // query + '
  kPath,            // query + ? ^ ` { }
  kUserinfo,        // path + / : ; = @ [ \ ] |
  kComponent,       // userinfo + $ % & + ,
  kFormUrlencoded,  // component + ! ' ( ) ~
};

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends byte, or "%XX" (upper-case hex) when it is in set.
void append_percent_encoded(std::string& out, unsigned char byte, PercentEncodeSet set);
std::string percent_encode(std::string_view text, PercentEncodeSet set);

// Replaces each '%' followed by two hex digits with the byte they spell; a
// '%' not followed by two hex digits stays as it is. The result is bytes,
// not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zof
