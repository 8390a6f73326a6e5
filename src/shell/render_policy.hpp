// Whether WebKit may composite the page with OpenGL. On a machine without a
// GPU that OpenGL is Mesa's software rasteriser: compositing the interface
// (the backdrop blur of the card and the sidebar, the progress bar's
// transition) then keeps a core or two busy and the window falls to about
// ten frames a second while a download moves, where WebKit's painting
// without the compositor keeps up with the display. WebKit reaches a GPU
// through a DRM render node that its web process opens itself, so a machine
// with no render node this user may open has no GPU for it.
//
// A wrong guess costs little. A GPU without a render node (a driver without
// its DRM module) loses only the blur, which over the nearly opaque Linux
// background softens two faint glows; a render node with no GPU behind it
// keeps WebKit's default, as before. Whoever wants the compositor anyway
// asks for it as WebKit has them do, with WEBKIT_FORCE_COMPOSITING_MODE.
#pragma once

#include <filesystem>

namespace zof::shell {

// Where the kernel puts its render nodes.
inline constexpr const char* kRenderNodeDir = "/dev/dri";

// True when `dir` holds a render node (renderD followed by a number) that
// this process may open for reading and writing. A missing or unreadable
// folder holds none.
bool has_usable_render_node(const std::filesystem::path& dir);

// Whether WEBKIT_FORCE_COMPOSITING_MODE, given its value (null when unset),
// asks for the compositor: any value but "0", as WebKit itself reads it.
bool forces_compositing(const char* force_compositing_mode);

}  // namespace zof::shell
