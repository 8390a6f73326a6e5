/*
 * Holds a sleep inhibition while transfers run, as a small state machine on the main loop. tick()
 * polls and calls acquire() or release() when the answer changes. acquire() asks logind
 * asynchronously and falls back to try_screensaver(); an attempt ends in acquired() or give_up(),
 * which both clear busy_. wanted_ is what the last poll asked for and held_ what is actually in
 * place, and the two may differ while a request is under way.
 */
#include "shell/keep_awake.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/diag.hpp"

namespace zof::shell {
namespace {

// An address from the environment wins; otherwise the well-known socket path is used if it exists.
// Empty means no system bus, and acquire() then moves on to the session bus.
std::string system_bus_address() {
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  std::error_code ec;
  if (std::filesystem::exists("/run/dbus/system_bus_socket", ec)) return "unix:path=/run/dbus/system_bus_socket";
  return {};
}

std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The variable must hold an absolute path; with /run/user/1000 the result is
  // unix:path=/run/user/1000/bus, provided that file exists.
  if (runtime != nullptr && *runtime == '/' && std::filesystem::exists(std::string(runtime) + "/bus", ec)) {
    return "unix:path=" + std::string(runtime) + "/bus";
  }
  return {};
}

// Takes ownership of `e` and frees it, so the caller must not use it afterwards; null is allowed.
std::string error_text(GError* e) {
  std::string s = e != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return s;
}

// A connection made from a bare address needs both flags: one to authenticate as the client, the
// other to say Hello to the bus and get a name, without which the daemon would not route calls.
constexpr GDBusConnectionFlags kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

}  // namespace

KeepAwake::KeepAwake(std::function<bool()> transfer_running) : running_(std::move(transfer_running)) {
  g_timeout_add_seconds(1, tick, this);
}

gboolean KeepAwake::tick(gpointer data) {
  auto* self = static_cast<KeepAwake*>(data);
  const bool want = self->running_();
  // Acts on changes only: after a failed attempt nothing is retried until the transfers have
  // stopped and started again.
  if (want != self->wanted_) {
    self->wanted_ = want;
    if (want) {
      self->acquire();
    } else {
      self->release();
    }
  }
  return G_SOURCE_CONTINUE;
}

void KeepAwake::acquire() {
  // If transfers stop and resume while a request is pending, it is left to finish; acquired() then
  // finds wanted_ true and keeps the inhibition.
  if (busy_ || held_ != Held::None) return;
  busy_ = true;
  const std::string address = system_bus_address();
  if (address.empty()) {
    try_screensaver();
    return;
  }
  g_dbus_connection_new_for_address(
      address.c_str(), kBusFlags, nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* self = static_cast<KeepAwake*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(res, &error);
        if (bus == nullptr) {
          g_clear_error(&error);
          self->try_screensaver();
          return;
        }
        g_dbus_connection_call_with_unix_fd_list(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "sleep:idle", "zof", "A transfer is running", "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              auto* self = static_cast<KeepAwake*>(data);
              GDBusConnection* bus = G_DBUS_CONNECTION(source);
              GUnixFDList* fds = nullptr;
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, res, &error);
              int fd = -1;
              if (reply != nullptr) {
                gint32 index = -1;
                // An (h) value is an index into the message's descriptor list, not a descriptor.
                g_variant_get(reply, "(h)", &index);
                // The list hands out a duplicate, so it may be released below while fd stays open;
                // a failure gives -1 and leads to the fallback.
                if (fds != nullptr) fd = g_unix_fd_list_get(fds, index, nullptr);
                g_variant_unref(reply);
              }
              g_clear_error(&error);
              if (fds != nullptr) g_object_unref(fds);
              // The inhibition lives in the descriptor, so this connection is not needed any
              // longer.
              g_object_unref(bus);
              if (fd < 0) {
                self->try_screensaver();
              } else {
                self->acquired(Held::Logind, fd, 0, nullptr);
              }
            },
            self);
      },
      this);
}

void KeepAwake::try_screensaver() {
  const std::string address = session_bus_address();
  if (address.empty()) {
    give_up("no system or session bus");
    return;
  }
  g_dbus_connection_new_for_address(
      address.c_str(), kBusFlags, nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* self = static_cast<KeepAwake*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(res, &error);
        if (bus == nullptr) {
          self->give_up(error_text(error));
          return;
        }
        g_dbus_connection_call(
            bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "Inhibit", g_variant_new("(ss)", "zof", "A transfer is running"), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              auto* self = static_cast<KeepAwake*>(data);
              GDBusConnection* bus = G_DBUS_CONNECTION(source);
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(bus, res, &error);
              if (reply == nullptr) {
                g_object_unref(bus);
                self->give_up(error_text(error));
                return;
              }
              // The cookie names this inhibition; release() must pass it back to UnInhibit.
              guint32 cookie = 0;
              g_variant_get(reply, "(u)", &cookie);
              g_variant_unref(reply);
              self->acquired(Held::ScreenSaver, -1, cookie, bus);  // keeps the connection
            },
            self);
      },
      this);
}

void KeepAwake::acquired(Held how, int fd, guint32 cookie, GDBusConnection* bus) {
  busy_ = false;
  held_ = how;
  fd_ = fd;
  cookie_ = cookie;
  bus_ = bus;
  diag(how == Held::Logind ? "keeping the computer awake (logind inhibitor lock)"
                           : "keeping the computer awake (screen saver inhibited)");
  // The transfer may have ended while the request was on its way.
  if (!wanted_) release();
}

void KeepAwake::give_up(const std::string& why) {
  busy_ = false;
  // Only the first failure is logged; later ones just clear busy_.
  if (!reported_) {
    reported_ = true;
    diag("cannot keep the computer awake during transfers: " + why);
  }
}

void KeepAwake::release() {
  if (busy_) return;  // acquired() releases once the answer is in
  switch (held_) {
    case Held::None:
      return;
    case Held::Logind:
      ::close(fd_);
      fd_ = -1;
      break;
    case Held::ScreenSaver:
      // The connection goes once the answer is in: dropped before, the call
      // might never leave.
      g_dbus_connection_call(
          bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "UnInhibit", g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            g_object_unref(source);
          },
          nullptr);
      // The reference now belongs to the callback above, which drops it; a later acquire() opens a
      // new connection.
      bus_ = nullptr;
      break;
  }
  held_ = Held::None;
  diag("no transfer running: the computer may sleep again");
}

}  // namespace zof::shell
