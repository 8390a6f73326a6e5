/*
 * Pins down the ticket text and payload format. Tickets are built from a fixed key and hash,
 * written, and parsed back; malformed ones are made by editing payload bytes at known offsets and
 * wrapping them again with text_of. In a ticket without relay or addresses, the version is byte 0,
 * the key 1 to 32, the relay marker 33, the address count 34, the format 35 and the hash 36 to 67.
 */
#include "app/ticket/ticket.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/ticket/inspect.hpp"

namespace zof::ticket {
namespace {

Bytes32 fixed_key() {
  // A real Ed25519 public key from a fixed seed, so expected texts are stable.
  Bytes32 seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  Bytes32 pk;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  return pk;
}

Bytes32 fixed_hash() {
  Bytes32 h;
  // Gives the bytes a0 to bf, which do not overlap the seed's 00 to 1f.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xa0 + i);
  return h;
}

Ticket short_ticket() {
  Ticket t;
  t.endpoint_id = fixed_key();
  t.hash = fixed_hash();
  return t;
}

Ticket full_ticket() {
  Ticket t = short_ticket();
  t.relay_url = "https://Relay.Example:443/";
  t.direct_addresses = {
      *SocketAddr::parse("[2001:db8::1]:7823"),
      *SocketAddr::parse("192.168.1.20:7823"),
      *SocketAddr::parse("10.0.0.5:40000"),
      *SocketAddr::parse("10.0.0.5:7823"),
  };
  return t;
}

// Checks only the message, which is the same for every failure, so a case does not prove which
// rule refused it.
void expect_bad(std::string_view text) {
  auto r = parse_ticket(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_EQ(r.error().message(), kBadTicketMessage);
}

TEST(Ticket, RoundTripsAndRewritesIdentically) {
  for (const Ticket& t : {short_ticket(), full_ticket()}) {
    std::string text = format_ticket(t);
    EXPECT_EQ(text.substr(0, 4), "blob");
    for (char c : text) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    auto back = parse_ticket(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->endpoint_id, t.endpoint_id);
    EXPECT_EQ(back->relay_url, t.relay_url);
    EXPECT_EQ(back->format, t.format);
    EXPECT_EQ(back->hash, t.hash);
    // The writer sorts the addresses, so what comes back is compared with a sorted copy and not
    // with the original order.
    auto sorted = t.direct_addresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(back->direct_addresses, sorted);
    EXPECT_EQ(format_ticket(*back), text);
  }
}

TEST(Ticket, InspectReportsFieldsInOrder) {
  auto info = inspect_ticket(format_ticket(full_ticket()));
  ASSERT_TRUE(info.ok());
  std::string key_hex = to_hex(fixed_key());
  // Addresses come out in sorted order: IPv4 before IPv6, and ports by number, so 7823 stands
  // before 40000 although it would come later as text.
  EXPECT_EQ(json::serialize(*info),
            "{\"fingerprint\":\"" + key_hex + "\",\"hash\":\"" + to_hex(fixed_hash()) +
                "\",\"kind\":\"full\",\"relays\":[\"https://relay.example/\"],"
                "\"addrs\":[\"10.0.0.5:7823\",\"10.0.0.5:40000\",\"192.168.1.20:7823\","
                "\"[2001:db8::1]:7823\"]}");

  auto short_info = inspect_ticket(format_ticket(short_ticket()));
  ASSERT_TRUE(short_info.ok());
  EXPECT_EQ(short_info->at("kind"), "id");
  EXPECT_TRUE(short_info->at("relays").as_array().empty());
  EXPECT_TRUE(short_info->at("addrs").as_array().empty());
}

TEST(Ticket, KindComesFromContents) {
  Ticket relay_only = short_ticket();
  relay_only.relay_url = "https://r.example/";
  Ticket addr_only = short_ticket();
  addr_only.direct_addresses = {*SocketAddr::parse("[::1]:9")};
  EXPECT_EQ(inspect_ticket(format_ticket(relay_only))->at("kind"), "full");
  EXPECT_EQ(inspect_ticket(format_ticket(addr_only))->at("kind"), "full");
  EXPECT_EQ(inspect_ticket(format_ticket(addr_only))->at("addrs").as_array()[0], "[::1]:9");
}

TEST(Ticket, WhitespaceAndCase) {
  std::string text = format_ticket(full_ticket());
  EXPECT_TRUE(parse_ticket("  \n" + text + "\r\n\t ").ok());
  EXPECT_TRUE(parse_ticket("\xE3\x80\x80" + text + "\xC2\xA0").ok());  // Unicode spaces
  // Whitespace inside the text is not removed by parse_ticket; callers with pasted or scanned text
  // strip it first.
  expect_bad(text.substr(0, 40) + "\n" + text.substr(40));
  expect_bad(text.substr(0, 40) + " " + text.substr(40));

  std::string upper_payload = "blob";
  for (char c : text.substr(4)) upper_payload += static_cast<char>(std::toupper(c));
  EXPECT_TRUE(parse_ticket(upper_payload).ok());
  std::string mixed = text;
  // Starts after the prefix, which has to stay lower case, and raises every second character.
  // Digits are left as they are by toupper.
  for (std::size_t i = 4; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_TRUE(parse_ticket(mixed).ok());

  expect_bad("BLOB" + text.substr(4));
  expect_bad("Blob" + text.substr(4));
  expect_bad(text.substr(4));
  expect_bad("");
  expect_bad("blob");
}

TEST(Ticket, OneCharacterMissingOrAddedIsRejected) {
  // A short ticket's payload is 68 bytes (109 characters); 110 characters is a
  // length no byte count produces, and 108 leaves the hash one byte short.
  std::string text = format_ticket(short_ticket());
  // 68 bytes are 544 bits, and at 5 bits per character that takes 109 characters.
  ASSERT_EQ(text.size(), 4u + 109u);
  for (std::size_t i = 4; i < text.size(); ++i) {
    std::string missing = text;
    missing.erase(i, 1);
    expect_bad(missing);
    for (char extra : {'a', 'q', '7'}) {
      std::string added = text;
      added.insert(i, 1, extra);
      expect_bad(added);
    }
  }
  // The full payload is 136 bytes, or 218 characters. Taking one away leaves 217, a length that no
  // number of whole bytes encodes to, so each deletion is refused wherever it falls.
  std::string full = format_ticket(full_ticket());
  for (std::size_t i = 4; i < full.size(); ++i) {
    std::string missing = full;
    missing.erase(i, 1);
    expect_bad(missing);
  }
}

// Builds a ticket text from a hand-made payload.
std::string text_of(const Bytes& payload) { return "blob" + base32_encode(payload); }

TEST(Ticket, RejectsMalformedPayloads) {
  const Bytes good = encode_payload(full_ticket());
  ASSERT_TRUE(parse_ticket(text_of(good)).ok());

  struct Case {
    const char* what;
    Bytes payload;
  };
  std::vector<Case> cases;
  {
    Bytes p = good;
    p[0] = 1;
    cases.push_back({"payload version 1", p});
  }
  {
    Bytes p = good;
    std::fill(p.begin() + 1, p.begin() + 33, 0);  // the identity point has small order
    cases.push_back({"invalid key", p});
  }
  {
    Bytes p = good;
    p[1] ^= 0x01;  // a flipped key bit usually leaves the curve
    // The flipped key can still be a valid point, and then the payload would rightly parse, so the
    // case is added only when libsodium refuses the point.
    if (crypto_core_ed25519_is_valid_point(p.data() + 1) == 0) cases.push_back({"off-curve key", p});
  }
  {
    Ticket t = short_ticket();
    // encode_payload writes the relay text without checking it, which lets the test build a ticket
    // that only the parser refuses.
    t.relay_url = "not a url";
    cases.push_back({"unparsable relay URL", encode_payload(t)});
  }
  {
    Bytes p = encode_payload(short_ticket());
    p[33] = 2;  // relay marker other than 0 or 1
    cases.push_back({"bad relay marker", p});
  }
  {
    Bytes p = encode_payload(short_ticket());
    // The hash is the last 32 bytes, so the format byte is the 33rd from the end: 68 - 33 = 35.
    p[p.size() - 33] = 2;  // format
    cases.push_back({"bad format", p});
  }
  {
    Bytes p = encode_payload(short_ticket());
    p.pop_back();
    cases.push_back({"truncated hash", p});
  }
  {
    // One IPv4 address whose port needs a 3-byte varint above 65535.
    Bytes p = encode_payload(short_ticket());
    Bytes addr = {0, 127, 0, 0, 1, 0x80, 0x80, 0x04};
    p[34] = 1;
    p.insert(p.begin() + 35, addr.begin(), addr.end());
    cases.push_back({"port above 65535", p});
  }
  {
    Bytes p = encode_payload(short_ticket());
    // Only 33 bytes follow the count, the format and the hash, which leaves room for at most 5
    // addresses at 6 bytes each.
    p[34] = 0x7f;  // 127 addresses claimed, none there
    cases.push_back({"address count lies", p});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_bad(text_of(c.payload));
  }
}

TEST(Ticket, IgnoresBytesAfterTheHash) {
  Bytes p = encode_payload(full_ticket());
  // The key and hash are untouched and the extra bytes come after the hash, where read_payload has
  // already stopped.
  p.insert(p.end(), {1, 2, 3, 4, 5});
  auto t = parse_ticket(text_of(p));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->hash, fixed_hash());
  // Rewriting drops the unknown bytes.
  EXPECT_EQ(format_ticket(*t), format_ticket(full_ticket()));
}

TEST(Ticket, FormatTextIsStable) {
  // Guards the byte layout: any change here breaks tickets between installations.
  Ticket t = short_ticket();
  t.relay_url = "https://r.example/";
  t.direct_addresses = {*SocketAddr::parse("1.2.3.4:7823")};
  Bytes p = encode_payload(t);
  // In order: version, key, relay marker, relay length (18 is 0x12) and text, address count,
  // family, address, port, format and hash. Port 7823 is 61 * 128 + 15, so its varint is 8f 3d.
  // The format is 01 because a Ticket starts out as HashSeq.
  std::string expected_hex = "00" + to_hex(fixed_key()) + "01" + "12" + to_hex(as_bytes("https://r.example/")) +
                             "01" + "00" + "01020304" + "8f3d" + "01" + to_hex(fixed_hash());
  EXPECT_EQ(to_hex(p), expected_hex);
}

}  // namespace
}  // namespace zof::ticket
