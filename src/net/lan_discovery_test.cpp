// The LAN discovery messages: what parses, and what is refused. (The
// exchange itself runs between real processes in the network lab:
// tests/netlab/nat_matrix.sh, case lan-no-relay; a test here would send
// multicast out of this computer's own interfaces.)
#include "net/lan_discovery.hpp"

#include <gtest/gtest.h>

namespace zof::net {
namespace {

using namespace std::chrono_literals;

TEST(LanDiscovery, MessagesParseBackAndOnlyThoseDo) {
  auto id = Identity::generate();
  const auto now = std::chrono::system_clock::now();
  const Bytes record =
      sign_record(*id, EndpointAddr(id->id(), std::nullopt, {SocketAddr::v4({10, 0, 1, 2}, 7823)}), 60s, now).value();

  auto announce = parse_lan_message(encode_lan_announce(record));
  ASSERT_TRUE(announce.ok()) << announce.error().to_string();
  EXPECT_EQ(announce->kind, LanMessage::Kind::Announce);
  EXPECT_EQ(announce->id, id->id());
  EXPECT_EQ(announce->record, record);
  EXPECT_TRUE(verify_record(announce->record, now).ok());

  auto query = parse_lan_message(encode_lan_query(id->id()));
  ASSERT_TRUE(query.ok()) << query.error().to_string();
  EXPECT_EQ(query->kind, LanMessage::Kind::Query);
  EXPECT_EQ(query->id, id->id());

  Bytes wrong_magic = encode_lan_query(id->id());
  wrong_magic[0] = 'Z';
  Bytes short_query = encode_lan_query(id->id());
  short_query.pop_back();
  Bytes unknown = encode_lan_query(id->id());
  unknown[8] = 3;
  Bytes huge = encode_lan_announce(record);
  huge.resize(huge.size() + kMaxRecordSize);
  const Bytes refused[] = {{}, wrong_magic, short_query, unknown, huge, Bytes(9, 'z')};
  for (const auto& d : refused) EXPECT_FALSE(parse_lan_message(d).ok());
  // A DNS message on the same port is not ours.
  const Bytes dns{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(parse_lan_message(dns).ok());
}

}  // namespace
}  // namespace zof::net
