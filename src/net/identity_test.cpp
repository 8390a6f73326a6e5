// Endpoint identities, their DER forms, and the small value types.
#include "net/identity.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"

namespace zof::net {
namespace {

// Checks a signature against the right key, another key and a message with one flipped bit; only
// the first may verify.
TEST(Identity, FreshKeysSignAndVerify) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  EXPECT_NE(a->id(), b->id());
  EXPECT_TRUE(is_valid_endpoint_id(a->id()));
  EXPECT_EQ(to_hex(a->id()).size(), 64u);
  const Bytes msg{'h', 'e', 'l', 'l', 'o'};
  const Signature sig = a->sign(msg);
  EXPECT_TRUE(Identity::verify(a->id(), msg, sig));
  EXPECT_FALSE(Identity::verify(b->id(), msg, sig));
  Bytes altered = msg;
  altered[0] ^= 1;
  EXPECT_FALSE(Identity::verify(a->id(), altered, sig));
}

TEST(Identity, DerFormsOfTheKeys) {
  auto a = Identity::generate();
  const Bytes spki = a->public_key_der();
  ASSERT_EQ(spki.size(), 44u);
  // The exact prefix bytes are pinned because both sides of the round trip share one constant, so
  // an error in it would otherwise go unnoticed.
  EXPECT_EQ(to_hex(ByteSpan(spki.data(), 12)), "302a300506032b6570032100");
  auto parsed = parse_ed25519_spki(spki);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(*parsed, a->id());
  const SecretBytes pkcs8 = a->private_key_der();
  ASSERT_EQ(pkcs8.size(), 48u);
  EXPECT_EQ(to_hex(ByteSpan(pkcs8.data(), 16)), "302e020100300506032b657004220420");
}

// Starts from one good encoding and spoils a single property per case, so each refusal can be
// traced to one rule.
TEST(Identity, PeerKeyParsingIsStrict) {
  const Bytes good = ed25519_spki(Identity::generate()->id());
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // The identity point (0, 1) has small order: no key can be made from it.
  EndpointId small_order{};
  // Points are encoded as little-endian y, so a lone 1 in the first byte means y = 1.
  small_order[0] = 1;
  // The first three cases fail on length. The next three stay at 44 bytes and fail on the prefix.
  // The last has a correct length and prefix, so only the point check can refuse it.
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", with([](Bytes& b) { b.push_back(0); })},
      {"other algorithm (X25519 OID)", with([](Bytes& b) { b[8] = 0x6e; })},
      {"unused bits in the BIT STRING", with([](Bytes& b) { b[11] = 1; })},
      {"wrong outer length", with([](Bytes& b) { b[1] = 0x2b; })},
      {"small-order point", ed25519_spki(small_order)},
  };
  for (const auto& [name, der] : bad) {
    auto r = parse_ed25519_spki(der);
    EXPECT_FALSE(r.ok()) << name;
  }
  EXPECT_FALSE(is_valid_endpoint_id(small_order));
}

TEST(Types, NamesOfPathsAndCongestionControllers) {
  EXPECT_EQ(to_string(PathKind::Direct), "direct");
  EXPECT_EQ(to_string(PathKind::Relayed), "relayed");
  // Each name must parse back to its own value, which ties the two functions together without
  // fixing the spelling.
  for (auto cc : {CongestionControl::Cubic, CongestionControl::Bbr, CongestionControl::Bbr2, CongestionControl::Reno}) {
    auto back = parse_congestion_control(to_string(cc));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, cc);
  }
  auto bad = parse_congestion_control("vegas");
  ASSERT_FALSE(bad.ok());
  // The error has to quote the rejected name so the user can see what was wrong.
  EXPECT_NE(bad.error().to_string().find("vegas"), std::string::npos);
}

}  // namespace
}  // namespace zof::net
