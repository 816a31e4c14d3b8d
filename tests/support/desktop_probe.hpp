// What tests of the whole program look at from outside: a free loopback port
// for it to use, its windows on the X display and their close button.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quorvel::testing {

// A port the kernel just handed out on 127.0.0.1, free again when returned.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Mapped top-level windows of process `pid`, leaving out override-redirect
// ones (the recording frame's strips). Windows may go away while they are
// looked at, so X errors are ignored meanwhile.
inline std::vector<Window> mapped_windows_of(Display* display, pid_t pid) {
  std::vector<Window> shown;
  if (!display) return shown;
  Window root_return, parent;
  Window* kids = nullptr;
  unsigned count = 0;
  XSync(display, False);
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &kids, &count))
    return shown;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (unsigned i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success ||
        !data)
      continue;
    bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    XWindowAttributes attrs;
    if (ours && XGetWindowAttributes(display, kids[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.override_redirect == False)
      shown.push_back(kids[i]);
  }
  XSync(display, False);
  XSetErrorHandler(old);
  if (kids) XFree(kids);
  return shown;
}

// What the window manager's close button sends: WM_DELETE_WINDOW.
inline void request_window_close(Display* display, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &ev);
  XSync(display, False);
}

// A plain window of another program over part of the screen, as a window
// left over the program's during a shift; gone with the object.
class CoverWindow {
 public:
  CoverWindow(int x, int y, unsigned width, unsigned height) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // placed where asked, with or without a window manager
    attrs.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  // The whole screen.
  CoverWindow() : CoverWindow(0, 0, 1, 1) {
    if (!display_) return;
    Screen* screen = DefaultScreenOfDisplay(display_);
    XMoveResizeWindow(display_, window_, 0, 0, unsigned(WidthOfScreen(screen)),
                      unsigned(HeightOfScreen(screen)));
    XSync(display_, False);
  }
  CoverWindow(const CoverWindow&) = delete;
  CoverWindow& operator=(const CoverWindow&) = delete;
  ~CoverWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
};

}  // namespace quorvel::testing
