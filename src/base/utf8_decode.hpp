// UTF-8 decoding as the WHATWG Encoding standard's decoder does it: every
// maximal ill-formed subsequence becomes one U+FFFD, so the result matches what
// browsers and JavaScript's TextDecoder produce for the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace zof {

// Returns text as valid UTF-8: well-formed sequences are copied unchanged, each
// ill-formed one is replaced with U+FFFD (EF BF BD). A leading byte order mark
// is kept (this is "decode without BOM").
std::string utf8_decode_with_replacement(std::string_view text);

}  // namespace zof
