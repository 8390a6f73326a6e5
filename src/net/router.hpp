// Accepts an endpoint's incoming connections and hands each to the handler
// registered for its ALPN, each on a coroutine of its own.
//
// The endpoint's TLS handshake already refuses ALPNs that are not in its
// EndpointConfig::alpns; a connection whose ALPN is configured there but has
// no handler here is closed with kNoHandlerCode.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"

namespace zof::net {

inline constexpr std::uint64_t kNoHandlerCode = 0x10;

class Router {
 public:
  // A handler owns its connection; when it returns the handle is dropped
  // (the connection closes once its finished data is acknowledged).
  using Handler = std::function<Task<void>(Connection)>;

  // Starts accepting on endpoint's executor.
  static std::shared_ptr<Router> start(std::shared_ptr<Endpoint> endpoint,
                                       std::vector<std::pair<std::string, Handler>> handlers);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

  // Stops accepting, closes the endpoint and waits for the running handlers,
  // all within limit; handlers still running then are cancelled. Fails (after
  // cancelling) when the limit ran out. Idempotent.
  Task<Status> shutdown(Duration limit);

  // Handlers running now.
  std::size_t active_handlers() const;

  struct State;  // internal

 private:
  Router(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<State> state);
  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace zof::net
