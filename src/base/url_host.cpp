/*
 * Turns the host text of a URL into its serialized form or an error. parse() sends a leading '['
 * to the IPv6 parser and an opaque host to a byte check and percent-encoding; the rest is
 * percent-decoded, lower-cased and checked as a domain. A domain whose last label looks numeric
 * must then parse as IPv4, and comes back as dotted decimal. Addresses pass between parser and
 * serializer as plain integers, and no state is kept between calls.
 */
#include "base/url_host.hpp"

#include <optional>
#include <vector>

#include "base/diag.hpp"
#include "base/percent_encoding.hpp"
#include "base/text.hpp"

namespace zof::url_host {
namespace {

// Lies outside the byte range 0 to 255, so is_digit, hex_value and the comparisons with characters
// all fail at the end of input without a bounds check of their own.
constexpr int kEof = -1;

// '%' is not in this set, so an opaque host may keep its escapes. Domains refuse it through the
// stricter set below.
bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  // Domains are tested after percent-decoding, so a '%' still present comes from a malformed or
  // doubly encoded escape, as in "a%".
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. Empty
// parts are kept: "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser: decimal, "0x" hex or leading-zero octal. Values
// are only ever compared against 2^32, so they saturate just above it rather
// than growing without bound on long digit strings.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" is too short for the octal branch and is read as
  // decimal.
  if (input.empty()) return 0;
  // With value held at 2^40, value * 16 + 15 stays far below 2^64, so the multiplication cannot
  // wrap.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = hex_value(static_cast<unsigned char>(ch));
    // hex_value accepts digits of any radix, so this check is what refuses the '9' in octal "09".
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char ch : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(ch));
  // Plain digits count even when they are no valid number. "foo.09" is thus sent to parse_ipv4 and
  // refused, instead of passing as a domain.
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Both cases are matched because this runs before lower-casing. Any label counts, not just the
// first.
bool has_punycode_label(std::string_view domain) {
  for (std::string_view label : split_on_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

// Domain to ASCII without IDNA: for an ASCII domain with no "xn--" label the
// standard's UTS #46 step is exactly ASCII lower-casing; everything else
// needs the IDNA tables, which we do not carry.
Result<std::string> domain_to_ascii(std::string_view domain) {
  if (!is_ascii(domain) || has_punycode_label(domain))
    return Error("internationalized domain names are not supported");
  std::string out(domain);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (out.empty()) return Error("empty host");
  for (char ch : out)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch)))
      return Error(str_cat("host contains a forbidden character (code ",
                           static_cast<int>(static_cast<unsigned char>(ch)), ")"));
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char ch : input)
    if (is_forbidden_host_byte(static_cast<unsigned char>(ch)))
      return Error(str_cat("host contains a forbidden character (code ",
                           static_cast<int>(static_cast<unsigned char>(ch)), ")"));
  // Case and existing escapes stay as they are: "EXAMPLE.com%2Fx" comes back unchanged, while byte
  // 0x01 becomes "%01".
  return percent_encode(input, PercentEncodeSet::kC0Control);
}

}  // namespace

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return Error("invalid IPv4 address: a part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("invalid IPv4 address: a part is above 255");
  // The last part fills all the bytes that the earlier parts leave. With three parts, as in
  // "1.2.65535", two bytes remain and the limit is 2^16.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address: out of range");
  std::uint64_t ipv4 = numbers.back();
  // For "1.2.65535" this adds 1 << 24 and 2 << 16 to 65535, giving 1.2.255.255.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after "::", or -1 while none has been seen. A second "::" is refused
  // because the gap would be ambiguous.
  int compress = -1;
  std::size_t p = 0;
  auto c = [&]() -> int {
    return p < input.size() ? static_cast<unsigned char>(input[p]) : kEof;
  };
  const Error invalid("invalid IPv6 address");
  if (c() == ':') {
    if (p + 1 >= input.size() || input[p + 1] != ':') return invalid;
    p += 2;
    // The skipped piece stays zero, so "::" stands for at least one zero piece.
    compress = ++piece_index;
  }
  while (c() != kEof) {
    if (piece_index == 8) return invalid;
    // The separator after a piece was consumed at the bottom of the loop, so a ':' here is the
    // second one of a "::".
    if (c() == ':') {
      if (compress >= 0) return invalid;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits. A fifth, as in "12345", is neither '.' nor ':' and is refused
    // below.
    while (length < 4 && hex_value(c()) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(c()));
      ++p, ++length;
    }
    if (c() == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return invalid;
      // The digits were read as hex, so step back and read them again as decimal.
      p -= length;
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (c() != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_digit(c())) return invalid;
        while (is_digit(c())) {
          int number = c() - '0';
          if (ipv4_piece < 0) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid;  // leading zero
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        // Two decimal numbers share one piece: 1 then 2 gives 1 * 0x100 + 2 = 0x102. The index
        // moves on after the second and fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    } else if (c() == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:2:3:" fails.
      if (c() == kEof) return invalid;
    } else if (c() != kEof) {
      return invalid;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress >= 0) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", compress is 2 and piece_index 3, so one swap exchanges entries 2 and 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index, --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return str_cat(address >> 24, '.', (address >> 16) & 0xFF, '.', (address >> 8) & 0xFF, '.',
                 address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of at least two zero pieces.
  int compress = -1;
  // Starting at one, with a strict comparison below, skips single zeros and keeps the earlier run
  // on a tie.
  int longest = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) longest = j - i, compress = i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past the first piece, the previous piece has already written one ':', so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is written regardless, so 0x0010 gives
      // "10" and zero gives "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> parse(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error("invalid IPv6 address: missing ']'");
    ZOF_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return str_cat('[', serialize_ipv6(address), ']');
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return Error("empty host");
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Error("host is not valid UTF-8 once percent-decoded");
  ZOF_TRY(std::string ascii, domain_to_ascii(domain));
  // There is no way back to a domain from here: once the last label is numeric, a failed IPv4
  // parse fails the host.
  if (ends_in_a_number(ascii)) {
    ZOF_TRY(std::uint32_t ipv4, parse_ipv4(ascii));
    return serialize_ipv4(ipv4);
  }
  return ascii;
}

}  // namespace zof::url_host
