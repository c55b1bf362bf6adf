#pragma once
// The other side of a file drop for end-to-end tests: a client of the X
// display that drags a list of files onto another program's window through
// the XDND protocol (version 5), as a file manager does, and hands over the
// list when the target asks for it.

#include <sys/select.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nolm::testing {

class XdndSource {
 public:
  explicit XdndSource(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    root_ = DefaultRootWindow(display_);
    // Never mapped: it only owns the selection and hears the target's answers.
    source_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
    for (auto [atom, name] : {std::pair{&aware_, "XdndAware"},
                              {&enter_, "XdndEnter"},
                              {&position_, "XdndPosition"},
                              {&status_, "XdndStatus"},
                              {&leave_, "XdndLeave"},
                              {&drop_, "XdndDrop"},
                              {&finished_, "XdndFinished"},
                              {&selection_, "XdndSelection"},
                              {&copy_, "XdndActionCopy"},
                              {&uri_list_, "text/uri-list"},
                              {&targets_, "TARGETS"}})
      *atom = XInternAtom(display_, name, False);
  }
  ~XdndSource() {
    if (!display_) return;
    XDestroyWindow(display_, source_);
    XCloseDisplay(display_);
  }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The topmost shown window that takes drops and holds the root point
  // (x, y), with its top-left corner on the root.
  struct Target {
    ::Window window = 0;
    int x = 0, y = 0;
  };
  std::expected<Target, std::string> target_at(int x, int y) {
    ::Window parent = 0, unused = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_, &unused, &parent, &children, &count))
      return std::unexpected("the root's windows could not be listed");
    std::expected<Target, std::string> found = std::unexpected(
        "no window that takes drops is at " + std::to_string(x) + "," + std::to_string(y));
    // Bottom to top: the last one that holds the point is on top.
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      if (x < a.x || y < a.y || x >= a.x + a.width || y >= a.y + a.height) continue;
      if (!takes_drops(children[i])) continue;
      found = Target{children[i], a.x, a.y};
    }
    if (children) XFree(children);
    return found;
  }

  // Drags `uris` onto `target` at the root point (x, y), moving on the spot
  // until the target takes them as a copy, drops them, and answers the
  // target's reads of the list until it says it is done. Within `limit`.
  std::expected<void, std::string> drop(const Target& target, int x, int y,
                                        const std::vector<std::string>& uris,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    list_.clear();
    for (const auto& uri : uris) list_ += uri + "\r\n";
    XSetSelectionOwner(display_, selection_, source_, CurrentTime);
    send(target.window, enter_, {long(source_), 5L << 24, long(uri_list_), 0, 0});
    bool accepted = false;
    while (!accepted) {
      send(target.window, position_,
           {long(source_), 0, (long(x) << 16) | long(y), CurrentTime, long(copy_)});
      XEvent status;
      if (std::chrono::steady_clock::now() > deadline || !next_message(status_, status, deadline)) {
        send(target.window, leave_, {long(source_), 0, 0, 0, 0});
        return std::unexpected(std::string("the window did not take the drag"));
      }
      accepted = (status.xclient.data.l[1] & 1) != 0;
    }
    send(target.window, drop_, {long(source_), 0, CurrentTime, 0, 0});
    XEvent done;
    if (!next_message(finished_, done, deadline))
      return std::unexpected(std::string("the window did not finish the drop"));
    return {};
  }

 private:
  bool takes_drops(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(display_, window, aware_, 0, 1, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data) == Success &&
                     items > 0;
    if (data) XFree(data);
    return has;
  }

  void send(::Window to, Atom message, std::initializer_list<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = display_;
    e.xclient.window = to;
    e.xclient.message_type = message;
    e.xclient.format = 32;
    int i = 0;
    for (long l : data) e.xclient.data.l[i++] = l;
    XSendEvent(display_, to, False, NoEventMask, &e);
    XFlush(display_);
  }

  // The next client message `wanted` to the source window, answering the
  // selection's requests meanwhile; false past the deadline.
  bool next_message(Atom wanted, XEvent& out, std::chrono::steady_clock::time_point deadline) {
    const int fd = ConnectionNumber(display_);
    while (true) {
      while (XPending(display_)) {
        XNextEvent(display_, &out);
        if (out.type == SelectionRequest) answer(out.xselectionrequest);
        if (out.type == ClientMessage && out.xclient.message_type == wanted) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = request.property;
    if (request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, request.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()),
                      static_cast<int>(list_.size()));
    } else if (request.target == targets_) {
      const Atom offered[] = {targets_, uri_list_};
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  ::Window root_ = 0;
  ::Window source_ = 0;
  Atom aware_ = 0, enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_ = 0;
  Atom selection_ = 0, copy_ = 0, uri_list_ = 0, targets_ = 0;
  std::string list_;
};

}  // namespace nolm::testing
