// The window's backdrop: the page's translucent background over the desktop
// where the system offers it (Windows: the acrylic blur; Linux: a compositing
// RGBA visual). Elsewhere the window keeps an ordinary opaque background and
// nothing fails.
#pragma once

#include <webkit2/webkit2.h>

namespace zof::shell {

// Must run before the window is shown. True when the translucent backdrop
// is in effect.
bool apply_backdrop(GtkWindow* window, WebKitWebView* view);

}  // namespace zof::shell
