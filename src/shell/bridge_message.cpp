/*
 * Turns one JSON text into a typed BridgeMessage, or into an error that says which part was wrong.
 * parse_bridge_message parses the text once, reads `kind`, then checks the fields that kind needs;
 * the helpers return bare reasons and it puts "bad bridge message" in front of them. request_id_of
 * parses the same text afresh, so a caller can still learn the id after the full parse has failed.
 * Nothing is kept between calls.
 */
#include "shell/bridge_message.hpp"

#include <optional>

namespace zof::shell {
namespace {

// 9007199254740991, the end of the range in which a JavaScript number holds every integer exactly.
// A larger id could reach the page as a different number.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// Tells a missing field from a bad one in its error. JSON 1.5 and even 1.0 are stored as doubles,
// so they fail both integer tests.
Result<std::int64_t> positive_int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return Error("missing `" + std::string(key) + "`");
  if (v->is_int64() && v->get_int64() > 0 && v->get_int64() <= kMaxSafeInteger) return v->get_int64();
  // The parser stores whatever fits as int64; this branch accepts small values built as unsigned.
  // The bound is tested before the cast, which therefore cannot change the number.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(kMaxSafeInteger) && v->get_uint64() > 0) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return Error("`" + std::string(key) + "` must be a positive integer");
}

Result<std::string> text_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return Error("`" + std::string(key) + "` must be a string");
  return std::string(v->get_string());
}

// The size, counted in bytes, is tested before parsing: 1048576 bytes go on to the parser, 1048577
// do not.
Result<json::object> parse_object(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return Error("message too large");
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error("not JSON: " + ec.message());
  if (!v.is_object()) return Error("not a JSON object");
  return std::move(v.as_object());
}

Result<DialogMode> dialog_mode(std::string_view mode) {
  if (mode == "file") return DialogMode::File;
  if (mode == "folder") return DialogMode::Folder;
  if (mode == "saveFolder") return DialogMode::SaveFolder;
  if (mode == "picture") return DialogMode::Picture;
  return Error("unknown dialog mode '" + std::string(mode) + "'");
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = parse_object(text);
  if (!parsed.ok()) return std::move(parsed).error().context("bad bridge message");
  const json::object& o = *parsed;
  auto kind = text_field(o, "kind");
  if (!kind.ok()) return std::move(kind).error().context("bad bridge message");

  // This kind and `destroyWindow` carry no id, so both must be handled before the id check below,
  // which would refuse them.
  if (*kind == "subscribe") {
    auto event = text_field(o, "event");
    if (!event.ok() || *event != "close-requested") return Error("bad bridge message: unknown subscription");
    return BridgeMessage{SubscribeCloseRequested{}};
  }
  if (*kind == "destroyWindow") return BridgeMessage{DestroyWindowRequest{}};

  // Every other kind needs an id, so an unknown kind without one is reported as a missing `id`.
  auto id = positive_int(o, "id");
  if (!id.ok()) return std::move(id).error().context("bad bridge message");
  if (*kind == "invoke") {
    auto cmd = text_field(o, "cmd");
    if (!cmd.ok()) return std::move(cmd).error().context("bad bridge message");
    const json::value* args = o.if_contains("args");
    if (args == nullptr || !args->is_object()) return Error("bad bridge message: `args` must be an object");
    return BridgeMessage{InvokeRequest{*id, std::move(*cmd), args->as_object()}};
  }
  if (*kind == "dialog") {
    auto mode_text = text_field(o, "mode");
    if (!mode_text.ok()) return std::move(mode_text).error().context("bad bridge message");
    auto mode = dialog_mode(*mode_text);
    if (!mode.ok()) return std::move(mode).error().context("bad bridge message");
    return BridgeMessage{DialogRequest{*id, *mode}};
  }
  if (*kind == "clipboard") {
    auto text_value = text_field(o, "text");
    if (!text_value.ok()) return std::move(text_value).error().context("bad bridge message");
    return BridgeMessage{ClipboardRequest{*id, std::move(*text_value)}};
  }
  if (*kind == "downloadsDir") return BridgeMessage{DownloadsDirRequest{*id}};
  return Error("bad bridge message: unknown kind '" + *kind + "'");
}

// Ignores `kind` and the other fields. An id out of range counts as none.
std::optional<std::int64_t> request_id_of(std::string_view text) {
  auto parsed = parse_object(text);
  if (!parsed.ok()) return std::nullopt;
  auto id = positive_int(*parsed, "id");
  if (!id.ok()) return std::nullopt;
  return *id;
}

// Same range as positive_int, but for a bare value and with one error for every failure.
Result<std::int64_t> channel_number(const json::value& v) {
  if (v.is_int64() && v.get_int64() > 0 && v.get_int64() <= kMaxSafeInteger) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() > 0 && v.get_uint64() <= static_cast<std::uint64_t>(kMaxSafeInteger)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return Error("expected an event channel");
}

}  // namespace zof::shell
