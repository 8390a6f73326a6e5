// The address-discovery exchange's messages: what each side accepts.
#include <gtest/gtest.h>
#include <sodium.h>

#include "relay/addr_probe.hpp"

namespace zof::relay {
namespace {

AddrKey random_key() {
  AddrKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

Bytes32 random_id() {
  Bytes32 id;
  randombytes_buf(id.data(), id.size());
  return id;
}

TEST(AddrProbe, ProbeAndAnswerRoundTrip) {
  // Returns 0 on the first call and 1 once the library is ready, so the tests can share a process
  // in any order.
  ASSERT_GE(sodium_init(), 0);
  const AddrKey key = random_key();
  const Bytes32 id = random_id();
  AddrNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());

  Bytes probe = encode_addr_probe(key, id, nonce);
  EXPECT_EQ(probe.size(), kAddrProbeSize);
  EXPECT_TRUE(is_addr_probe(probe));
  EXPECT_EQ(peek_probe_id(probe).value(), id);
  EXPECT_EQ(open_probe(key, probe).value(), nonce);

  // One address per family. The answer reserves 16 address bytes for both, so each comes to 74
  // bytes against the probe's 87.
  for (const SocketAddr& seen : {SocketAddr::v4({203, 0, 113, 7}, 40000),
                                 SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7)}) {
    Bytes answer = encode_addr_answer(key, id, nonce, seen);
    EXPECT_EQ(answer.size(), kAddrAnswerSize);
    EXPECT_LE(answer.size(), probe.size());  // no amplification
    EXPECT_EQ(peek_answer_nonce(answer).value(), nonce);
    auto opened = open_answer(key, id, answer);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, seen);
  }
}

// Every way an attacker without the session key could try to make an
// answer, and a relay's answer meant for someone else: all refused.
TEST(AddrProbe, ForgedAnswersAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const AddrKey key = random_key();
  const Bytes32 id = random_id();
  AddrNonce nonce{};
  nonce[0] = 1;
  const SocketAddr seen = SocketAddr::v4({198, 51, 100, 1}, 5000);
  const Bytes genuine = encode_addr_answer(key, id, nonce, seen);

  struct Case {
    const char* what;
    Bytes datagram;
  };
  std::vector<Case> cases = {
      {"made with another key", encode_addr_answer(random_key(), id, nonce, SocketAddr::v4({6, 6, 6, 6}, 6))},
      {"made for another endpoint", encode_addr_answer(key, random_id(), nonce, seen)},
      {"truncated", Bytes(genuine.begin(), genuine.end() - 1)},
      {"extended", [&] {
         Bytes b = genuine;
         b.push_back(0);
         return b;
       }()},
      {"a probe, not an answer", encode_addr_probe(key, id, nonce)},
      {"empty", {}},
  };
  // Each single bit flipped, anywhere in the answer.
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    Bytes b = genuine;
    // The mask changes one bit in each of the 74 bytes, so magic, type, nonce, family, address,
    // port and mac are each hit at least once.
    b[i] ^= 0x04;
    cases.push_back({"one bit flipped", std::move(b)});
  }
  for (const Case& c : cases) {
    auto opened = open_answer(key, id, c.datagram);
    // EXPECT rather than ASSERT, so one accepted forgery does not hide the cases after it.
    EXPECT_FALSE(opened.ok()) << c.what;
  }
  // An IPv4 answer with junk in the unused address bytes would compare
  // unequal to the same address; even with a valid mac it is refused.
  SocketAddr junk = seen;
  // An IPv4 address fills only the first four of the 16 bytes. The real key is used below, so the
  // refusal has to come from the address check and not from the mac.
  junk.ip[10] = 1;
  EXPECT_FALSE(open_answer(key, id, encode_addr_answer(key, id, nonce, junk)).ok());
  // Port 0 is refused in the same way, under a valid mac.
  EXPECT_FALSE(open_answer(key, id, encode_addr_answer(key, id, nonce, SocketAddr::v4({1, 2, 3, 4}, 0))).ok());
}

TEST(AddrProbe, ForgedProbesAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const AddrKey key = random_key();
  const Bytes32 id = random_id();
  AddrNonce nonce{};
  const Bytes genuine = encode_addr_probe(key, id, nonce);
  EXPECT_FALSE(open_probe(random_key(), genuine).ok());
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    Bytes b = genuine;
    // Bytes 7 to 38 hold the endpoint id. open_probe gets no id to compare with, so a changed id
    // has to fail through the mac.
    b[i] ^= 0x80;
    EXPECT_FALSE(open_probe(key, b).ok()) << "bit flipped in byte " << i;
  }
  EXPECT_FALSE(open_probe(key, Bytes(genuine.begin(), genuine.end() - 1)).ok());
}

TEST(AddrProbe, PortListFrame) {
  const std::vector<std::uint16_t> ports{7842, 7843};
  EXPECT_EQ(parse_addr_ports(encode_addr_ports(ports)).value(), ports);
  // In order: no count byte, a count of zero, port 0, a count of 2 with one port behind it, five
  // ports where kMaxAddrPorts is 4, and a spare byte after the last port. The bytes 0x1e 0xa2 are
  // 7842, high byte first (30 * 256 + 162).
  struct Case {
    Bytes payload;
  } bad[] = {{{}}, {{0}}, {{1, 0, 0}}, {{2, 0x1e, 0xa2}}, {{5, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}}, {{1, 0x1e, 0xa2, 0}}};
  for (const auto& c : bad) EXPECT_FALSE(parse_addr_ports(c.payload).ok()) << to_hex(c.payload);
}

}  // namespace
}  // namespace zof::relay
