// A tiny X client for the window tests, doing what WebDriver cannot: an XDND
// drag source that drops files (or only hovers and leaves), and a window
// that takes the input focus away from zof.
//
//   zof_xtool drop X Y PATH...    drag the paths to the window at root (X, Y) and drop
//   zof_xtool hover X Y           enter and leave there without dropping
//   zof_xtool take-focus          map a window, give it the input focus, print its id,
//                                 stay until standard input closes
//   zof_xtool close WINDOW        ask the window to close, as a window manager's close
//                                 button does (WM_DELETE_WINDOW)
// Exit code 0 when the target accepted (and for drop, finished) the drag.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

Display* dpy;
Atom a_aware, a_enter, a_position, a_status, a_drop, a_leave, a_finished, a_selection, a_copy, a_uri_list,
    a_targets, a_stamp;

void intern() {
  a_aware = XInternAtom(dpy, "XdndAware", False);
  a_enter = XInternAtom(dpy, "XdndEnter", False);
  a_position = XInternAtom(dpy, "XdndPosition", False);
  a_status = XInternAtom(dpy, "XdndStatus", False);
  a_drop = XInternAtom(dpy, "XdndDrop", False);
  a_leave = XInternAtom(dpy, "XdndLeave", False);
  a_finished = XInternAtom(dpy, "XdndFinished", False);
  a_selection = XInternAtom(dpy, "XdndSelection", False);
  a_copy = XInternAtom(dpy, "XdndActionCopy", False);
  a_uri_list = XInternAtom(dpy, "text/uri-list", False);
  a_targets = XInternAtom(dpy, "TARGETS", False);
  a_stamp = XInternAtom(dpy, "ZOF_XTOOL_STAMP", False);
}

// The XDND version a window supports, or -1 when it takes no drops.
long aware_version(Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, a_aware, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      data == nullptr || n == 0) {
    if (data) XFree(data);
    return -1;
  }
  long v = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return v;
}

// The drop-aware window under root coordinates (x, y), descending from the top-level.
Window target_at(int x, int y, long& version) {
  Window root = DefaultRootWindow(dpy), from = root, child = None;
  int tx, ty;
  for (int depth = 0; depth < 16; ++depth) {
    if (!XTranslateCoordinates(dpy, root, from, x, y, &tx, &ty, &child) || child == None) return None;
    version = aware_version(child);
    if (version >= 0) return child;
    from = child;
  }
  return None;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void send_message(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy, target, False, NoEventMask, &e);
  XFlush(dpy);
}

Time server_time(Window w) {
  XChangeProperty(dpy, w, a_stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent e;
  for (;;) {
    XWindowEvent(dpy, w, PropertyChangeMask, &e);
    if (e.type == PropertyNotify) return e.xproperty.time;
  }
}

void serve_selection(const XSelectionRequestEvent& req, const std::string& data) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = req.display;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.time = req.time;
  reply.xselection.property = req.property;
  if (req.target == a_uri_list) {
    XChangeProperty(dpy, req.requestor, req.property, a_uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  } else if (req.target == a_targets) {
    Atom targets[] = {a_targets, a_uri_list};
    XChangeProperty(dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets), 2);
  } else {
    reply.xselection.property = None;
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

// Handles events until a client message of `type` arrives for `source`
// (serving the selection meanwhile); false after `seconds`.
bool wait_message(Window source, Atom type, const std::string& data, XClientMessageEvent& out, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == SelectionRequest) serve_selection(e.xselectionrequest, data);
      if (e.type == ClientMessage && e.xclient.window == source && e.xclient.message_type == type) {
        out = e.xclient;
        return true;
      }
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return false;
}

int drag(int x, int y, const std::vector<std::string>& paths, bool drop) {
  long version = -1;
  Window target = target_at(x, y, version);
  if (target == None) {
    std::fprintf(stderr, "zof_xtool: no window takes drops at %d,%d\n", x, y);
    return 1;
  }
  if (version > 5) version = 5;
  Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, source, PropertyChangeMask);
  const Time t = server_time(source);
  XSetSelectionOwner(dpy, a_selection, source, t);
  std::string data;
  for (const std::string& p : paths) data += file_uri(p) + "\r\n";

  send_message(target, a_enter, static_cast<long>(source), version << 24, static_cast<long>(a_uri_list), 0, 0);
  // The target may first answer "not yet" while it reads the offered data;
  // positions are repeated until it accepts (or, for a hover, answers at all).
  XClientMessageEvent status{};
  bool accepted = false, answered = false;
  for (int tries = 0; tries < 50 && !accepted; ++tries) {
    send_message(target, a_position, static_cast<long>(source), 0, (x << 16) | y, static_cast<long>(t),
                 static_cast<long>(a_copy));
    if (!wait_message(source, a_status, data, status, tries == 0 ? 10 : 1)) continue;
    answered = true;
    accepted = (status.data.l[1] & 1) != 0;
    if (!drop) break;
  }
  if (!answered) {
    std::fprintf(stderr, "zof_xtool: no XdndStatus from the target\n");
    return 1;
  }
  if (!drop) {
    send_message(target, a_leave, static_cast<long>(source), 0, 0, 0, 0);
    XSync(dpy, False);
    return 0;
  }
  if (!accepted) {
    std::fprintf(stderr, "zof_xtool: the target refused the drop\n");
    send_message(target, a_leave, static_cast<long>(source), 0, 0, 0, 0);
    return 2;
  }
  send_message(target, a_drop, static_cast<long>(source), 0, static_cast<long>(t), 0, 0);
  XClientMessageEvent finished{};
  if (!wait_message(source, a_finished, data, finished, 10)) {
    std::fprintf(stderr, "zof_xtool: no XdndFinished from the target\n");
    return 1;
  }
  return 0;
}

int take_focus() {
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(dpy, w, "zof-xtool-focus");
  XSelectInput(dpy, w, ExposureMask | FocusChangeMask);
  XMapRaised(dpy, w);
  XEvent e;
  do XNextEvent(dpy, &e);
  while (e.type != Expose);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::printf("%lu\n", static_cast<unsigned long>(w));
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int close_window(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XSync(dpy, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zof_xtool drop X Y PATH... | hover X Y | take-focus | close WINDOW\n");
    return 64;
  }
  dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "zof_xtool: cannot open the display\n");
    return 1;
  }
  intern();
  const std::string cmd = argv[1];
  if (cmd == "take-focus") return take_focus();
  if (cmd == "close" && argc == 3) return close_window(static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  if ((cmd == "drop" && argc >= 5) || (cmd == "hover" && argc == 4)) {
    std::vector<std::string> paths(argv + 4, argv + argc);
    return drag(std::atoi(argv[2]), std::atoi(argv[3]), paths, cmd == "drop");
  }
  std::fprintf(stderr, "zof_xtool: bad arguments\n");
  return 64;
}
