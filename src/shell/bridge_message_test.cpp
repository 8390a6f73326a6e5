/*
 * Checks the message parser from outside: accepted texts are compared by variant type and, where
 * they carry fields, by field values, and refused ones by the start of their error. The id lookup
 * and the channel-number check have their own tests, since each can be called without a full
 * parse. No test shares state with another.
 */
#include "shell/bridge_message.hpp"

#include <gtest/gtest.h>

namespace zof::shell {
namespace {

TEST(BridgeMessage, ReadsEveryKindThePageSends) {
  auto invoke = parse_bridge_message(R"({"kind":"invoke","id":7,"cmd":"send_file","args":{"path":"/a","onEvent":3}})");
  ASSERT_TRUE(invoke.ok()) << invoke.error().to_string();
  auto& inv = std::get<InvokeRequest>(*invoke);
  EXPECT_EQ(inv.id, 7);
  EXPECT_EQ(inv.cmd, "send_file");
  // as_int64 throws on any other number kind, so this also shows that a small JSON integer arrives
  // as int64, the form channel_number tests first.
  EXPECT_EQ(inv.args.at("onEvent").as_int64(), 3);

  struct ModeCase {
    const char* mode;
    DialogMode want;
  };
  for (auto [mode, want] : {ModeCase{"file", DialogMode::File}, ModeCase{"folder", DialogMode::Folder},
                            ModeCase{"saveFolder", DialogMode::SaveFolder}, ModeCase{"picture", DialogMode::Picture}}) {
    auto d = parse_bridge_message(std::string(R"({"kind":"dialog","id":1,"mode":")") + mode + "\"}");
    ASSERT_TRUE(d.ok()) << mode;
    EXPECT_EQ(std::get<DialogRequest>(*d).mode, want);
  }

  auto clip = parse_bridge_message(R"({"kind":"clipboard","id":2,"text":"blob\u00e9"})");
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(std::get<ClipboardRequest>(*clip).text, "blob\xc3\xa9");
  EXPECT_TRUE(std::holds_alternative<DownloadsDirRequest>(*parse_bridge_message(R"({"kind":"downloadsDir","id":4})")));
  EXPECT_TRUE(std::holds_alternative<SubscribeCloseRequested>(
      *parse_bridge_message(R"({"kind":"subscribe","event":"close-requested"})")));
  EXPECT_TRUE(std::holds_alternative<DestroyWindowRequest>(*parse_bridge_message(R"({"kind":"destroyWindow"})")));
}

TEST(BridgeMessage, RefusesMalformedMessagesWithAReason) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Each row breaks one rule and otherwise gets as far as the check it names, so the order of the
  // checks matters here. 9007199254740992 is 2^53, one above the largest id allowed. The last row
  // is all spaces and would also fail as JSON; its error shows that the size is tested first.
  const Case cases[] = {
      {"not json", "bad bridge message: not JSON"},
      {"[1,2]", "bad bridge message: not a JSON object"},
      {R"({"id":1})", "bad bridge message: `kind` must be a string"},
      {R"({"kind":"invoke","cmd":"x","args":{}})", "bad bridge message: missing `id`"},
      {R"({"kind":"invoke","id":0,"cmd":"x","args":{}})", "bad bridge message: `id` must be a positive integer"},
      {R"({"kind":"invoke","id":1.5,"cmd":"x","args":{}})", "bad bridge message: `id` must be a positive integer"},
      {R"({"kind":"invoke","id":9007199254740992,"cmd":"x","args":{}})",
       "bad bridge message: `id` must be a positive integer"},
      {R"({"kind":"invoke","id":1,"args":{}})", "bad bridge message: `cmd` must be a string"},
      {R"({"kind":"invoke","id":1,"cmd":"x","args":[]})", "bad bridge message: `args` must be an object"},
      {R"({"kind":"dialog","id":1,"mode":"any"})", "bad bridge message: unknown dialog mode 'any'"},
      {R"({"kind":"clipboard","id":1,"text":5})", "bad bridge message: `text` must be a string"},
      {R"({"kind":"subscribe","event":"drop"})", "bad bridge message: unknown subscription"},
      {R"({"kind":"readClipboard","id":1})", "bad bridge message: unknown kind 'readClipboard'"},
      {std::string(kMaxBridgeMessage + 1, ' '), "bad bridge message: message too large"},
  };
  for (const Case& c : cases) {
    auto r = parse_bridge_message(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
    // Only the start is compared, because the JSON parser's own wording follows "not JSON". Texts
    // are cut to 80 characters so the oversized row does not flood the output.
    EXPECT_EQ(r.error().to_string().substr(0, std::string_view(c.error).size()), c.error) << c.text.substr(0, 80);
  }
}

// The first text fails the full parse because of its mode, yet its id 12 is found; without an id,
// or without JSON, there is nothing to find.
TEST(BridgeMessage, FindsTheIdOfAMalformedRequest) {
  EXPECT_EQ(request_id_of(R"({"kind":"dialog","id":12,"mode":"any"})"), 12);
  EXPECT_EQ(request_id_of(R"({"kind":"dialog","mode":"any"})"), std::nullopt);
  EXPECT_EQ(request_id_of("garbage"), std::nullopt);
}

TEST(BridgeMessage, ChannelNumbersArePositiveSafeIntegers) {
  EXPECT_EQ(*channel_number(json::value(3)), 3);
  // 1.0 is refused although it is a whole number, because it is stored as a double. The last value
  // is 2^53, just past the limit.
  for (const json::value& bad : {json::value(0), json::value(-1), json::value(1.0), json::value("3"),
                                 json::value(nullptr), json::value(std::int64_t{1} << 53)}) {
    auto r = channel_number(bad);
    ASSERT_FALSE(r.ok()) << json::serialize(bad);
    EXPECT_EQ(r.error().to_string(), "expected an event channel");
  }
}

}  // namespace
}  // namespace zof::shell
