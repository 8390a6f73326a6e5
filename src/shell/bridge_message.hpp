// The messages the page posts to the shell (the page side is ui/src/bridge.ts),
// read from their JSON text. They come from page script, so they are outside
// input: bounded in size, every field checked, a clear error otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zof::shell {

// Larger messages are refused unread: tickets, paths and clipboard texts
// are far smaller.
inline constexpr std::size_t kMaxBridgeMessage = 1u << 20;

enum class DialogMode { File, Folder, SaveFolder, Picture };

struct InvokeRequest {
  std::int64_t id;
  std::string cmd;
  json::object args;
};
struct DialogRequest {
  std::int64_t id;
  DialogMode mode;
};
struct ClipboardRequest {
  std::int64_t id;
  std::string text;
};
struct DownloadsDirRequest {
  std::int64_t id;
};
struct SubscribeCloseRequested {};
struct DestroyWindowRequest {};

using BridgeMessage = std::variant<InvokeRequest, DialogRequest, ClipboardRequest, DownloadsDirRequest,
                                   SubscribeCloseRequested, DestroyWindowRequest>;

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The id of a request message, when the text carries a usable one, so that a
// malformed request can still be answered with its error.
std::optional<std::int64_t> request_id_of(std::string_view text);

// The channel numbers the page hands over as `onEvent`: positive integers
// below 2^53 (the page counts them with JavaScript numbers).
Result<std::int64_t> channel_number(const json::value& v);

}  // namespace zof::shell
