#include "shell/instance_service.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/diag.hpp"

namespace zof::shell {

// A launch writes its arguments right after connecting; one that stalls is
// given up on instead of holding the window.
constexpr std::chrono::milliseconds kReadLimit{2000};

InstanceService::InstanceService(InstanceServer server, SecondInstanceHandler handler)
    : server_(std::move(server)), handler_(std::move(handler)) {
  source_ = g_unix_fd_add(server_.fd(), G_IO_IN, on_ready, this);
}

InstanceService::~InstanceService() {
  if (source_ != 0) g_source_remove(source_);
}

gboolean InstanceService::on_ready(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<InstanceService*>(data);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) break;
    auto args = read_handover(conn, kReadLimit);
    if (args.ok()) {
      self->handler_(*args);
      acknowledge_handover(conn);
    } else {
      diag("a second launch was ignored: " + args.error().to_string());
    }
    ::close(conn);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace zof::shell
