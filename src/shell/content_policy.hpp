// Where the built-in interface lives and what it may load: the custom scheme
// that serves it from memory, the Content-Security-Policy of every response,
// and the origin test that keeps the bridge to the built-in page alone.
#pragma once

#include <string_view>

namespace zof::shell {

// Not "zof": that is the deep-link scheme other programs open.
inline constexpr std::string_view kAppScheme = "zofapp";
inline constexpr std::string_view kAppOrigin = "zofapp://app";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// True for zofapp://app and anything below it, nothing else: no other host,
// no user information or port, no look-alike prefix such as zofapp://app.evil.
bool is_builtin_uri(std::string_view uri);

// The asset path a built-in URI names ("zofapp://app/assets/zof.js?x#y" gives
// "assets/zof.js"); empty for the bare origin.
std::string_view asset_path_of(std::string_view builtin_uri);

}  // namespace zof::shell
