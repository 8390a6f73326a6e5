/*
 * Serializes one event of each kind and compares the whole text, so key names, key order and the
 * absence of "data" are all checked.
 */
#include "app/transfer/event.hpp"

#include <gtest/gtest.h>

namespace zof::app {
namespace {

TEST(TransferEvent, JsonShapeOfEveryVariant) {
  struct Case {
    TransferEvent event;
    const char* json;
  };
  // The second Progress case uses 18446744073709551615, the largest 64-bit unsigned value, which
  // would come out different if it passed through a signed integer or a double.
  const Case cases[] = {
      {event::Progress{10, 20}, R"({"event":"Progress","data":{"done":10,"total":20}})"},
      {event::Progress{18446744073709551615ull, 0},
       R"({"event":"Progress","data":{"done":18446744073709551615,"total":0}})"},
      {event::Sending{1}, R"({"event":"Sending","data":{"receivers":1}})"},
      {event::Finished{}, R"({"event":"Finished"})"},
      {event::Delivered{}, R"({"event":"Delivered"})"},
      {event::TicketUpdated{"blobabc"}, R"({"event":"TicketUpdated","data":{"ticket":"blobabc"}})"},
      {event::Path{"relayed"}, R"({"event":"Path","data":{"path":"relayed"}})"},
      {event::Expired{}, R"({"event":"Expired"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::serialize(to_json(c.event)), c.json);
}

}  // namespace
}  // namespace zof::app
