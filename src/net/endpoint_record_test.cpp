// Signed endpoint records: what verifies, and what is refused (forged,
// altered, stale, from the future, malformed).
#include "net/endpoint_record.hpp"

#include <gtest/gtest.h>

namespace zof::net {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

const SysTime kNow = SysTime(std::chrono::milliseconds(1'797'000'000'000));  // December 2026

EndpointAddr addr_of(const Identity& id) {
  return EndpointAddr(id.id(), "https://relay.example/",
                      {SocketAddr::v4({203, 0, 113, 7}, 7823),
                       SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7823)});
}

TEST(EndpointRecord, ASignedRecordVerifiesWhileFresh) {
  auto id = Identity::generate();
  const auto record = sign_record(*id, addr_of(*id), 600s, kNow).value();
  EXPECT_LE(record.size(), kMaxRecordSize);
  EXPECT_EQ(peek_record_id(record).value(), id->id());
  for (SysTime at : {kNow - kRecordClockSkew + 1s, kNow, kNow + 599s}) {
    auto v = verify_record(record, at);
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(v->addr, addr_of(*id));
    EXPECT_EQ(v->ttl, 600s);
    EXPECT_EQ(v->signed_at, kNow);
  }
  // No relay and no address is a record too (an endpoint not yet online).
  auto bare = sign_record(*id, EndpointAddr(id->id()), 60s, kNow).value();
  auto v = verify_record(bare, kNow);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v->addr, EndpointAddr(id->id()));
  // More addresses than a record holds: the first ones.
  EndpointAddr many(id->id());
  for (std::uint16_t p = 1; p <= 20; ++p) many.direct_addresses.push_back(SocketAddr::v4({10, 0, 0, 1}, p));
  auto cut = verify_record(sign_record(*id, many, 60s, kNow).value(), kNow).value();
  EXPECT_EQ(cut.addr.direct_addresses.size(), kMaxRecordAddrs);
}

TEST(EndpointRecord, ForgedStaleAndMalformedRecordsAreRefused) {
  auto id = Identity::generate();
  auto other = Identity::generate();
  const Bytes good = sign_record(*id, addr_of(*id), 600s, kNow).value();

  struct Case {
    const char* what;
    Bytes record;
    SysTime at = kNow;
  };
  std::vector<Case> cases;
  // Another key's record with this id put in: the signature does not match.
  Bytes forged = sign_record(*other, addr_of(*other), 600s, kNow).value();
  std::copy(id->id().begin(), id->id().end(), forged.begin() + 1);
  cases.push_back({"signed by another key", forged});
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{60}, good.size() - 70,
                         good.size() - 1}) {
    Bytes d = good;
    d[at] ^= 0x01;
    cases.push_back({"one bit flipped", d});
  }
  cases.push_back({"expired", good, kNow + 600s});
  cases.push_back({"signed in the future", good, kNow - kRecordClockSkew - 1s});
  cases.push_back({"truncated", Bytes(good.begin(), good.end() - 1)});
  Bytes longer = good;
  longer.push_back(0);
  cases.push_back({"a byte too many", longer});
  cases.push_back({"empty", {}});
  cases.push_back({"over the size limit", Bytes(kMaxRecordSize + 1, 1)});
  EndpointAddr http = addr_of(*id);
  http.relay_url = "http://relay.example/";
  cases.push_back({"relay url without TLS", sign_record(*id, http, 60s, kNow).value()});

  // Signed, but at a time the clock cannot hold (found by the fuzzer: the
  // nanosecond count overflowed).
  // version, id, signed at (ms, year 2305), ttl 600, no url, no address
  const std::array<std::uint8_t, 14> tail{0x00, 0x00, 0x09, 0xa2, 0x6d, 0x4a, 0x00, 0x00, 0x00, 0x00, 0x02, 0x58, 0x00, 0x00};
  Bytes far_body(1 + 32 + tail.size(), 0);
  far_body[0] = 1;
  std::copy(id->id().begin(), id->id().end(), far_body.begin() + 1);
  std::copy(tail.begin(), tail.end(), far_body.begin() + 33);
  cases.push_back({"signed in the year 2305", sign_record_body(*id, far_body), kNow});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(verify_record(c.record, c.at).ok());
  }
}

TEST(EndpointRecord, OnlyTheEndpointSignsItsRecordAndTheTtlIsBounded) {
  auto id = Identity::generate();
  auto other = Identity::generate();
  EXPECT_FALSE(sign_record(*id, addr_of(*other), 60s, kNow).ok());
  EXPECT_FALSE(sign_record(*id, addr_of(*id), 0s, kNow).ok());
  EXPECT_FALSE(sign_record(*id, addr_of(*id), std::chrono::seconds(kMaxRecordTtl + 1), kNow).ok());
  EXPECT_TRUE(sign_record(*id, addr_of(*id), std::chrono::seconds(kMaxRecordTtl), kNow).ok());
}

}  // namespace
}  // namespace zof::net
