// Windows (selected by CMake): the acrylic backdrop through the desktop
// window manager's system backdrop attribute (Windows 10 1809 and later);
// older systems keep the ordinary background.
#include <dwmapi.h>
#include <gdk/gdkwin32.h>

#include "shell/backdrop.hpp"

namespace zof::shell {

bool apply_backdrop(GtkWindow* window, WebKitWebView* view) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return false;
  HWND hwnd = static_cast<HWND>(gdk_win32_window_get_handle(gdk));
  constexpr DWORD kSystemBackdropType = 38;  // DWMWA_SYSTEMBACKDROP_TYPE
  constexpr int kAcrylic = 3;                // DWMSBT_TRANSIENTWINDOW
  if (FAILED(DwmSetWindowAttribute(hwnd, kSystemBackdropType, &kAcrylic, sizeof kAcrylic))) return false;
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  return true;
}

}  // namespace zof::shell
