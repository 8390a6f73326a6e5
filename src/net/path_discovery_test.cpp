// The sealed path-discovery messages: what each side derives, what opens, and
// what is refused (hand-made and altered datagrams).
#include "net/path_discovery.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "net/path_socket.hpp"

namespace zof::net {
namespace {

// Two fresh identities and their shared key as each side derives it. Members are initialised in
// declaration order, so a and b must stay above ab and ba.
struct Pair {
  std::shared_ptr<const Identity> a = Identity::generate();
  std::shared_ptr<const Identity> b = Identity::generate();
  SecretBytes ab = a->box_key(b->id()).value();
  SecretBytes ba = b->box_key(a->id()).value();
};

const SocketAddr kV4 = SocketAddr::v4({203, 0, 113, 7}, 41641);
const SocketAddr kV6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7823);

DiscoTxId tx_of(std::uint8_t v) {
  DiscoTxId tx{};
  tx.fill(v);
  return tx;
}

// Seals arbitrary plaintext the way seal_disco does, to make datagrams that
// are sealed properly but laid out wrongly.
Bytes seal_raw(const SecretBytes& key, const EndpointId& sender, const Bytes& plain) {
  Bytes d(kDiscoHeaderSize + crypto_box_MACBYTES + plain.size());
  std::memcpy(d.data(), kDiscoveryMagic.data(), kDiscoveryMagic.size());
  d[kDiscoveryMagic.size()] = kSealedDiscoveryType;
  std::memcpy(d.data() + kDiscoveryMagic.size() + 1, sender.data(), sender.size());
  std::uint8_t* nonce = d.data() + kDiscoHeaderSize - crypto_box_NONCEBYTES;
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(d.data() + kDiscoHeaderSize, plain.data(), plain.size(), nonce, key.data());
  return d;
}

TEST(PathDiscovery, EachMessageOpensOnTheOtherSideAsSealed) {
  Pair k;
  std::vector<SocketAddr> sixteen;
  // Ports start at 1 because an address with port 0 does not open. Sixteen IPv6 addresses make the
  // largest datagram: 63 + 16 + 2 + 16 x 19 = 385 bytes, kMaxDiscoSize itself.
  for (std::uint16_t i = 1; i <= kMaxCallMeMaybeAddrs; ++i) sixteen.push_back(SocketAddr::v6(kV6.ip, i));
  const DiscoMessage messages[] = {
      DiscoPing{tx_of(1)},
      DiscoPong{tx_of(2), kV4},
      DiscoPong{tx_of(3), kV6},
      DiscoCallMeMaybe{{kV4}},
      DiscoCallMeMaybe{{kV4, kV6}},
      DiscoCallMeMaybe{sixteen},
  };
  std::size_t ping_size = 0, largest_pong = 0;
  for (const auto& m : messages) {
    auto sealed = seal_disco(k.ab, k.a->id(), m);
    ASSERT_TRUE(sealed.ok()) << sealed.error().to_string();
    EXPECT_TRUE(is_discovery_datagram(*sealed));
    EXPECT_TRUE(is_sealed_discovery(*sealed));
    EXPECT_FALSE(is_relay_discovery(*sealed));
    EXPECT_LE(sealed->size(), kMaxDiscoSize);
    EXPECT_EQ(peek_disco_sender(*sealed).value(), k.a->id());
    // The same key both ways: b opens what a sealed.
    auto opened = open_disco(k.ba, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, m);
    if (std::holds_alternative<DiscoPing>(m)) ping_size = sealed->size();
    // Keeps the larger of the two pongs: 99 bytes with IPv4, 111 with IPv6, against 111 for the
    // ping.
    if (std::holds_alternative<DiscoPong>(m)) largest_pong = std::max(largest_pong, sealed->size());
  }
  // Answering a ping never sends more than it brought.
  EXPECT_GE(ping_size, largest_pong);
  // Two seals of one message differ (a fresh nonce each time).
  EXPECT_NE(seal_disco(k.ab, k.a->id(), messages[0]).value(), seal_disco(k.ab, k.a->id(), messages[0]).value());
}

TEST(PathDiscovery, ACallMeMaybeHoldsOneToSixteenAddresses) {
  Pair k;
  // Sealing itself refuses a count just outside either end of the range; the next test tries the
  // same counts on opening.
  EXPECT_FALSE(seal_disco(k.ab, k.a->id(), DiscoCallMeMaybe{}).ok());
  EXPECT_FALSE(seal_disco(k.ab, k.a->id(), DiscoCallMeMaybe{std::vector<SocketAddr>(17, kV4)}).ok());
}

TEST(PathDiscovery, ForgedAlteredAndMalformedDatagramsAreRefused) {
  Pair k;
  auto mallory = Identity::generate();
  const Bytes good = seal_disco(k.ab, k.a->id(), DiscoPong{tx_of(9), kV4}).value();

  // Sealed by somebody else under a's name: mallory's key with b is not a's.
  const SecretBytes mb = mallory->box_key(k.b->id()).value();
  const Bytes forged = seal_disco(mb, k.a->id(), DiscoPong{tx_of(9), kV4}).value();
  EXPECT_FALSE(open_disco(k.ba, forged).ok());
  // A message a sealed for b does not open for mallory (no third-party replay).
  const SecretBytes ma = mallory->box_key(k.a->id()).value();
  EXPECT_FALSE(open_disco(ma, good).ok());

  struct Case {
    const char* what;
    Bytes datagram;
  };
  std::vector<Case> cases;
  // Offsets 62, 63 and 98 of this 99-byte datagram: the last nonce byte, the first MAC byte and
  // the last ciphertext byte. Each change must break the seal.
  for (std::size_t at : {kDiscoHeaderSize - 1, kDiscoHeaderSize, good.size() - 1}) {
    Bytes d = good;
    d[at] ^= 0x01;
    cases.push_back({"one bit flipped", d});
  }
  // 98 bytes still pass the length check (at least 80), so the seal has to catch this one; the
  // header alone, 63 bytes, fails on length.
  cases.push_back({"truncated", Bytes(good.begin(), good.end() - 1)});
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + kDiscoHeaderSize)});
  cases.push_back({"empty", {}});
  Bytes wrong_type = good;
  wrong_type[kDiscoveryMagic.size()] = 0x10;
  cases.push_back({"address-discovery type", wrong_type});
  Bytes huge = good;
  // One byte too many, 386, is turned away before decryption.
  huge.resize(kMaxDiscoSize + 1);
  cases.push_back({"over the size limit", huge});
  // Sealed properly, laid out wrongly.
  const EndpointId& a = k.a->id();
  Bytes ping_short{0x01};
  ping_short.resize(12, 0);
  cases.push_back({"short ping", seal_raw(k.ab, a, ping_short)});
  // 32 bytes is a ping's length, so only the kind can be the reason for refusal.
  cases.push_back({"unknown kind", seal_raw(k.ab, a, Bytes(32, 0x07))});
  // Makes a datagram of 79 bytes, one short of the minimum, so it fails before the seal is tried.
  cases.push_back({"empty plaintext", seal_raw(k.ab, a, {})});
  // Thirteen bytes of 0x02 serve as the pong kind and a 12-byte tx id in one go; the address is
  // appended behind them.
  Bytes pong_bad_family(13, 0x02);
  pong_bad_family.insert(pong_bad_family.end(), {5, 1, 2, 3, 4, 0, 1});
  cases.push_back({"pong with family 5", seal_raw(k.ab, a, pong_bad_family)});
  Bytes pong_port0(13, 0x02);
  pong_port0.insert(pong_port0.end(), {4, 1, 2, 3, 4, 0, 0});
  cases.push_back({"pong with port 0", seal_raw(k.ab, a, pong_port0)});
  Bytes pong_any(13, 0x02);
  pong_any.insert(pong_any.end(), {4, 0, 0, 0, 0, 0, 80});
  cases.push_back({"pong with 0.0.0.0", seal_raw(k.ab, a, pong_any)});
  Bytes pong_trailing(13, 0x02);
  // A valid IPv4 address and port plus one byte, so only the check for leftovers can refuse it.
  pong_trailing.insert(pong_trailing.end(), {4, 1, 2, 3, 4, 0, 80, 0});
  cases.push_back({"pong with a trailing byte", seal_raw(k.ab, a, pong_trailing)});
  cases.push_back({"call-me-maybe of 0", seal_raw(k.ab, a, {0x03, 0})});
  cases.push_back({"call-me-maybe of 17", seal_raw(k.ab, a, {0x03, 17})});
  // Announces two addresses but carries one, so the reader runs out at the second one's family
  // byte.
  cases.push_back({"call-me-maybe cut short", seal_raw(k.ab, a, {0x03, 2, 4, 1, 2, 3, 4, 0, 80})});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hand-sealed cases use the matching key, so all but the empty one get past the seal to
    // the layout checks. Only the refusal is tested, not which check made it.
    EXPECT_FALSE(open_disco(k.ba, c.datagram).ok());
  }
}

TEST(PathDiscovery, NoSharedKeyWithAnInvalidPeerKey) {
  auto a = Identity::generate();
  EndpointId bogus{};
  bogus[0] = 0x01;  // the neutral element: a point of small order
  // Multiplying such a point gives one of a few known results whatever a's secret is, so a key
  // derived from it would be no secret.
  EXPECT_FALSE(a->box_key(bogus).ok());
}

}  // namespace
}  // namespace zof::net
