// Drops a URI list on a top-level window the way a file manager does, over
// the X drag-and-drop protocol (XDND version 5), from a window of our own.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::testing {

// Both stay false when no status arrived in time; accepted without finished means the drop was
// sent but no XdndFinished came back before the limit.
struct DropOutcome {
  bool accepted = false;  // the target's status accepted the drop
  bool finished = false;  // the target said it was done with the drop
};

// Use ok() first: every other member uses display_ and assumes it opened. find_target picks the
// window, drop() then runs the whole exchange on this one connection.
class XdndSource {
 public:
  XdndSource() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // False creates the atom when no client has interned it yet, so every atom is valid even
    // before the target starts.
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    leave_ = atom("XdndLeave");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uri_list_ = atom("text/uri-list");
    // Never mapped; it only names the drag source and owns XdndSelection, and it goes when
    // XCloseDisplay closes the connection.
    source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~XdndSource() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The mapped top-level window titled `title` that takes drops.
  std::optional<Window> find_target(const std::string& title) {
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are checked, in stacking order from the bottom, and the
    // first match wins.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count))
      return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attrs;
      // Short-circuit order: attributes and XdndAware are fetched only for a window whose title
      // matches.
      if (XFetchName(display_, children[i], &name) && name && title == name &&
          XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable &&
          has_property(children[i], aware_))
        found = children[i];
      // XFetchName allocates the title, freed on every pass whether it matched or not.
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  // Drags `uri_list` to the middle of `target` and drops it there when the
  // target accepts it; waits up to `limit` for each answer.
  DropOutcome drop(Window target, const std::string& uri_list,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    DropOutcome out;
    // Conversion requests for XdndSelection then come to source_, and wait_for answers them while
    // it waits.
    XSetSelectionOwner(display_, selection_, source_, CurrentTime);
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, target, &attrs);
    int x = 0, y = 0;
    Window child;
    // The centre in root coordinates, which XdndPosition carries: an 800x600 window at 100,50
    // gives 500,350.
    XTranslateCoordinates(display_, target, DefaultRootWindow(display_), attrs.width / 2,
                          attrs.height / 2, &x, &y, &child);
    // l[1]'s high byte is the protocol version 5; its bit 0 left clear says the three type slots
    // hold all types, so text/uri-list in l[2] is the only one offered.
    send(target, enter_, {long(source_), 5L << 24, long(uri_list_), 0, 0});
    send(target, position_,
         {long(source_), 0, (long(x) << 16) | long(y), CurrentTime, long(copy_)});
    auto status = wait_for(status_, uri_list, limit);
    if (!status) return out;
    // Bit 0 of the status's l[1] is the accept flag.
    out.accepted = (status->data.l[1] & 1) != 0;
    if (!out.accepted) {
      send(target, leave_, {long(source_), 0, 0, 0, 0});
      XFlush(display_);
      return out;
    }
    // While waiting for XdndFinished, wait_for serves the target's request for the URI list; the
    // finished message's own flags are not read.
    send(target, drop_, {long(source_), 0, CurrentTime, 0, 0});
    out.finished = wait_for(finished_, uri_list, limit).has_value();
    return out;
  }

 private:
  bool has_property(Window w, Atom property) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Reads at most one long: only whether the property exists matters, and a missing one comes
    // back with type None.
    bool has = XGetWindowProperty(display_, w, property, 0, 1, False, AnyPropertyType, &type,
                                  &format, &items, &after, &data) == Success &&
               type != None;
    if (data) XFree(data);
    return has;
  }

  // Format 32 gives data.l five longs, so callers pass at most five values; the memset zeroes the
  // slots not given.
  void send(Window target, Atom type, std::initializer_list<long> values) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    int i = 0;
    for (long v : values) e.xclient.data.l[i++] = v;
    XSendEvent(display_, target, False, NoEventMask, &e);
    XFlush(display_);
  }

  // Serves the drop's data while waiting for a client message of `type`.
  std::optional<XClientMessageEvent> wait_for(Atom type, const std::string& uri_list,
                                              std::chrono::milliseconds limit) {
    // The deadline is per call, so each answer drop() waits for gets the whole limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Queued events are handled before polling; client messages of other types are read and
      // dropped.
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == type) return e.xclient;
        if (e.type == SelectionRequest) answer(e.xselectionrequest, uri_list);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // At least 1 ms, so a deadline with less than a millisecond left still waits instead of
      // returning at once.
      poll(&fd, 1, int(std::max<long long>(1, left.count())));
    }
    return std::nullopt;
  }

  // A target other than text/uri-list is refused with property None; the list is written as 8-bit
  // data with no terminator added, replacing what the property held.
  void answer(const XSelectionRequestEvent& request, const std::string& uri_list) {
    XEvent reply;
    std::memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, request.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list.data()),
                      int(uri_list.size()));
      reply.xselection.property = request.property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window source_ = 0;
  Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, uri_list_;
};

}  // namespace quorvel::testing
