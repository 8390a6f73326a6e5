// What the endpoint factory reads from the environment: the fixed UDP port,
// custom relay servers and the proxy for relay connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zof::peer {

// The port every endpoint tries first; users may forward it on their router.
inline constexpr std::uint16_t kDefaultFixedPort = 7823;

// Absent: random ports.
using FixedPort = std::optional<std::uint16_t>;

// Looks an environment variable up; nullopt when unset. A value that is not
// valid UTF-8 counts as unset.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// ZOF_PORT: unset or blank → 7823; "+9000" or " 9000 " → 9000; anything
// else, or 0 → random ports, with one "ignoring unparseable ZOF_PORT" line.
FixedPort read_fixed_port(EnvLookup env = process_env);

// ZOF_RELAY_URL: comma-separated URLs in input order; unparseable pieces are
// logged and skipped, blank pieces skipped silently.
std::vector<std::string> read_custom_relays(EnvLookup env = process_env);

// The proxy for relay connections: the first of HTTP_PROXY (ignored when
// REQUEST_METHOD is set, as in a CGI environment where a request header could
// set it), http_proxy, HTTPS_PROXY, https_proxy that holds a parseable URL.
std::optional<std::string> read_proxy(EnvLookup env = process_env);

// Text in quotes with quotes, backslashes and control characters escaped, for
// diagnostic lines that show what a user typed.
std::string debug_quote(std::string_view text);

// Each URL once, ordered by URL text.
std::vector<std::string> make_relay_set(std::vector<std::string> urls);

}  // namespace zof::peer
