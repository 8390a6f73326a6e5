// One HTTPS request to a relay on a connection of its own (through the proxy
// when there is one): the relay's latency probe (GET /ping), and publishing
// and looking up endpoint records (PUT and GET /records/<id>).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/error.hpp"

namespace zof::relay {

struct HttpsAnswer {
  unsigned status = 0;
  std::string body;
  // From the request's first byte leaving to the answer's head arriving: one
  // round trip on an open connection, without the TCP and TLS set-up.
  std::chrono::steady_clock::duration round_trip{};
};

// GET `path` at the relay `url` (https only). Everything, name resolution
// included, within `limit`; a body over max_body bytes is an error.
Task<Result<HttpsAnswer>> https_get(std::string url, std::string path, std::optional<std::string> proxy_url,
                                    std::chrono::steady_clock::duration limit, std::size_t max_body);

// PUT body (application/octet-stream) to `path` at the relay `url`, as https_get.
Task<Result<HttpsAnswer>> https_put(std::string url, std::string path, std::string body,
                                    std::optional<std::string> proxy_url, std::chrono::steady_clock::duration limit,
                                    std::size_t max_body);

// GET /ping and check its answer; the round trip on success.
Task<Result<std::chrono::steady_clock::duration>> https_ping(std::string url, std::optional<std::string> proxy_url,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace zof::relay
