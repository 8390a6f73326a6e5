// The relay's record store: newest record per id, bounded, rate-limited per
// client, expired records gone.
#include "relay/record_store.hpp"

#include <gtest/gtest.h>

namespace zof::relay {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using Put = RecordStore::PutResult;

const SysTime kNow = SysTime(std::chrono::milliseconds(1'797'000'000'000));
const auto kSteady = std::chrono::steady_clock::time_point(1000s);

Bytes record_of(const net::Identity& id, SysTime at, std::chrono::seconds ttl = 600s, std::uint16_t port = 7823) {
  return net::sign_record(id, net::EndpointAddr(id.id(), "https://relay.example/", {SocketAddr::v4({10, 0, 0, 1}, port)}),
                          ttl, at)
      .value();
}

TEST(RecordStore, KeepsTheNewestRecordOfEachEndpointWhileItIsFresh) {
  RecordStore store;
  auto a = net::Identity::generate();
  auto b = net::Identity::generate();
  const Bytes first = record_of(*a, kNow, 600s, 1);
  const Bytes later = record_of(*a, kNow + 1s, 600s, 2);
  EXPECT_EQ(store.put(a->id(), first, "192.0.2.1", kNow, kSteady), Put::Stored);
  EXPECT_EQ(store.get(a->id(), kNow), first);
  EXPECT_EQ(store.put(a->id(), later, "192.0.2.1", kNow + 1s, kSteady), Put::Stored);
  EXPECT_EQ(store.get(a->id(), kNow + 1s), later);
  // An old record played back changes nothing.
  EXPECT_EQ(store.put(a->id(), first, "192.0.2.9", kNow + 2s, kSteady), Put::Older);
  EXPECT_EQ(store.get(a->id(), kNow + 2s), later);
  // A record under another endpoint's id, a forged one, a stale one.
  std::string why;
  EXPECT_EQ(store.put(b->id(), later, "192.0.2.1", kNow + 2s, kSteady, &why), Put::Invalid);
  EXPECT_NE(why.find("another endpoint"), std::string::npos) << why;
  Bytes forged = later;
  forged[50] ^= 1;
  EXPECT_EQ(store.put(a->id(), forged, "192.0.2.1", kNow + 2s, kSteady), Put::Invalid);
  EXPECT_EQ(store.put(b->id(), record_of(*b, kNow - 700s), "192.0.2.1", kNow, kSteady), Put::Invalid);
  EXPECT_FALSE(store.get(b->id(), kNow).has_value());
  // Expired: gone.
  EXPECT_FALSE(store.get(a->id(), kNow + 1s + 600s).has_value());
}

TEST(RecordStore, IsBoundedAndRateLimitedPerClient) {
  RecordStoreOptions o;
  o.max_records = 2;
  o.publish_burst = 3;
  o.publishes_per_second = 1;
  RecordStore store(o);
  auto a = net::Identity::generate();
  auto b = net::Identity::generate();
  auto c = net::Identity::generate();
  EXPECT_EQ(store.put(a->id(), record_of(*a, kNow, 10s), "192.0.2.1", kNow, kSteady), Put::Stored);
  EXPECT_EQ(store.put(b->id(), record_of(*b, kNow), "192.0.2.2", kNow, kSteady), Put::Stored);
  EXPECT_EQ(store.put(c->id(), record_of(*c, kNow), "192.0.2.3", kNow, kSteady), Put::Full);
  // Once a's record has expired it makes room.
  EXPECT_EQ(store.put(c->id(), record_of(*c, kNow), "192.0.2.3", kNow + 11s, kSteady), Put::Stored);
  EXPECT_EQ(store.size(), 2u);

  // One client: its burst, then one a second.
  RecordStore limited(o);
  int stored = 0;
  for (int i = 0; i < 5; ++i) {
    auto id = net::Identity::generate();
    if (limited.put(id->id(), record_of(*id, kNow), "198.51.100.1", kNow, kSteady) == Put::Stored) ++stored;
  }
  EXPECT_EQ(stored, 2);  // the store holds two; the burst of three allowed the third try, which was Full
  auto d = net::Identity::generate();
  EXPECT_EQ(limited.put(d->id(), record_of(*d, kNow), "198.51.100.1", kNow, kSteady), Put::RateLimited);
  EXPECT_EQ(limited.put(d->id(), record_of(*d, kNow), "198.51.100.2", kNow, kSteady), Put::Full);
  EXPECT_NE(limited.put(d->id(), record_of(*d, kNow), "198.51.100.1", kNow, kSteady + 1s), Put::RateLimited);
}

}  // namespace
}  // namespace zof::relay
