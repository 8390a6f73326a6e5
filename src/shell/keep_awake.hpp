// Keeps the computer from suspending while a share or a download runs:
// logind's inhibitor lock over the system bus (held as a file descriptor,
// released by closing it), or else the session's ScreenSaver inhibition.
// Where neither bus or service exists nothing happens and nothing fails.
// Buses are reached only at their addresses, never auto-launched.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace zof::shell {

class KeepAwake {
 public:
  // `transfer_running` is asked once a second on the main thread. The object
  // must live until the process ends (bus calls may still answer).
  explicit KeepAwake(std::function<bool()> transfer_running);
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  enum class Held { None, Logind, ScreenSaver };

  static gboolean tick(gpointer self);
  void acquire();
  void release();
  void try_screensaver();
  void acquired(Held how, int fd, guint32 cookie, GDBusConnection* bus);
  void give_up(const std::string& why);

  std::function<bool()> running_;
  bool wanted_ = false;
  bool busy_ = false;  // a request is on its way
  Held held_ = Held::None;
  int fd_ = -1;
  guint32 cookie_ = 0;
  GDBusConnection* bus_ = nullptr;
  bool reported_ = false;
};

}  // namespace zof::shell
