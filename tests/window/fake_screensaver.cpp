// A stand-in for the desktop's screen saver service on a private session bus,
// for the keep-awake test: answers org.freedesktop.ScreenSaver.Inhibit with a
// cookie and prints one line per call ("Inhibit APP REASON", "UnInhibit N").
// Usage: zof_fake_screensaver BUS_ADDRESS
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming calls against this description before it invokes the handler, so on_call()
// can unpack the arguments without testing their types.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// Incremented before use, so the first Inhibit returns 42 and each later one the next number.
guint32 next_cookie = 41;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar* app = nullptr;
    const gchar* reason = nullptr;
    // The & in the format borrows the strings from params instead of copying them, so they must
    // not be freed and are valid only as long as params is.
    g_variant_get(params, "(&s&s)", &app, &reason);
    std::printf("Inhibit %s %s\n", app, reason);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_cookie));
  } else {
    guint32 cookie = 0;
    g_variant_get(params, "(u)", &cookie);
    std::printf("UnInhibit %u\n", cookie);
    // A null value sends an empty reply, matching a method declared without output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Standard output is block-buffered when it is a pipe, so without the flush a waiting reader
  // would not see the line yet.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "zof_fake_screensaver: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that finds the name owned
  // also finds the object behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "zof_fake_screensaver: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  // Printed only after the bus has answered the name request, so a reader can wait for this line
  // before making calls.
  std::printf("ready\n");
  std::fflush(stdout);
  // Incoming calls are dispatched from this loop; nothing here quits it, so the process runs until
  // it is ended from outside.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
