#include "shell/backdrop.hpp"

namespace zof::shell {
namespace {

// The interface's base colour (its root background without the alpha).
constexpr GdkRGBA kBase{8.0 / 255, 13.0 / 255, 24.0 / 255, 1.0};

}  // namespace

bool apply_backdrop(GtkWindow* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  GdkVisual* rgba = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (rgba == nullptr || !gdk_screen_is_composited(screen)) {
    // The page's slightly translucent background lands on the same colour,
    // not on WebKit's default white.
    webkit_web_view_set_background_color(view, &kBase);
    return false;
  }
  gtk_widget_set_visual(GTK_WIDGET(window), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  return true;
}

}  // namespace zof::shell
