/*
 * Drives another program's top-level X windows over a private XCB connection, which the factory at
 * the end opens and the class closes. Windows are first found by process id, then moved between
 * normal, iconic and withdrawn states by rewriting their properties and mapping or unmapping them.
 * The state is not cached here: it is asked of the X server when needed, so it follows what the
 * window manager or the program did meanwhile. Hints are written before a map because window
 * managers read them then. Requests are buffered by XCB, so the operations that change a window
 * end with a flush.
 */
#include "desktop/x11/tab_windows_x11.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace nolm::desktop {

namespace {

using embedded_browser::TabWindows;

// ICCCM states and EWMH sources, from the standards.
constexpr std::uint32_t kNormalState = 1;
constexpr std::uint32_t kIconicState = 3;
constexpr std::uint32_t kStateHint = 1U << 1;
// Marks the decorations field of the Motif hints as one to obey; that field is then left 0 for no
// frame.
constexpr std::uint32_t kMotifDecorations = 1U << 1;
constexpr std::uint32_t kSourcePager = 2;

// Owns a reply that XCB allocated with malloc. A null reply, which a failed request gives, tests
// false and is harmless to free. Wrap each reply once and don't copy the wrapper, or it would be
// freed twice.
template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class X11TabWindows final : public TabWindows {
 public:
  // Takes over the connection and works on the first screen's root only.
  X11TabWindows(xcb_connection_t* c, std::function<std::uint64_t()> main_window)
      : c_(c), main_window_(std::move(main_window)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Same order as AtomIndex, which indexes the answers.
    const char* names[] = {"_NET_WM_PID",
                           "_NET_WM_WINDOW_TYPE",
                           "_MOTIF_WM_HINTS",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_SKIP_PAGER",
                           "_NET_WM_USER_TIME",
                           "WM_STATE",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_SUPPORTING_WM_CHECK"};
    // Catches a name added without its enum entry, but not two entries swapped.
    static_assert(sizeof(names) / sizeof(*names) == kAtomCount);
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
    // All requests go out before the first reply is awaited, so the atoms cost about one round
    // trip and not one each.
    for (std::size_t i = 0; i < kAtomCount; ++i)
      cookies[i] =
          xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c_, cookies[i], nullptr)};
      atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
  }
  ~X11TabWindows() override { xcb_disconnect(c_); }

  // Looks two levels deep, at the root's children and at theirs. A window may vanish during the
  // search; its failed replies or missing frame then just leave it out.
  std::vector<Found> process_windows(int pid) override {
    std::vector<xcb_window_t> all;
    for (xcb_window_t top : children(root_)) {
      all.push_back(top);
      // A managed window sits in its frame.
      for (xcb_window_t inner : children(top)) all.push_back(inner);
    }
    std::vector<xcb_get_property_cookie_t> pids, types;
    for (xcb_window_t w : all) {
      // Lengths in these requests count 32-bit units, so 1 asks for a single value; the reply's
      // length below is in bytes, hence the test against 4.
      pids.push_back(xcb_get_property(c_, 0, w, atom(kPid), XCB_ATOM_CARDINAL, 0, 1));
      types.push_back(xcb_get_property(c_, 0, w, atom(kWindowType), XCB_ATOM_ATOM, 0, 1));
    }
    std::vector<Found> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      Freed<xcb_get_property_reply_t> p{xcb_get_property_reply(c_, pids[i], nullptr)};
      Freed<xcb_get_property_reply_t> t{xcb_get_property_reply(c_, types[i], nullptr)};
      // An absent property, or one of another type, comes back empty. The window type must merely
      // be present, whatever it says; this passes over windows that carry a process id but no
      // type.
      if (!p || !t || xcb_get_property_value_length(p.p) < 4 ||
          xcb_get_property_value_length(t.p) < 4)
        continue;
      const auto owner = *static_cast<const std::uint32_t*>(xcb_get_property_value(p.p));
      if (static_cast<int>(owner) != pid) continue;
      if (auto frame = frame_of(all[i])) out.push_back(Found{all[i], *frame});
    }
    return out;
  }

  // Leaves the window unmapped with its hints ready; a later show or hide maps it.
  void adopt(Window window) override {
    const auto w = static_cast<xcb_window_t>(window);
    if (shown(window) || has_wm_state(w)) withdraw(w);
    set_hints(w, kNormalState);
    xcb_flush(c_);
  }

  void show(Window window, const Frame& at) override {
    const auto w = static_cast<xcb_window_t>(window);
    // An iconic window goes back to withdrawn first, so that the map below counts as a fresh one
    // and the normal state in its hints is read.
    if (iconic(window)) withdraw(w);
    set_hints(w, kNormalState);
    // Chromium follows the window's own moves; it refuses to move one it
    // holds minimised.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(at.x),
                                    static_cast<std::uint32_t>(at.y),
                                    static_cast<std::uint32_t>(std::max(1, at.width)),
                                    static_cast<std::uint32_t>(std::max(1, at.height))};
    // X rejects a width or height of 0, so 0 by 600 is sent as 1 by 600. A negative position
    // survives the cast: -10 travels as 0xFFFFFFF6 and is read as signed again.
    xcb_configure_window(c_, w,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    if (!shown(window)) {
      xcb_map_window(c_, w);
      // A window manager may still be forgetting the window's last mapping
      // and drop the state set above; told again once it manages it.
      if (has_window_manager()) {
        // EWMH's layout: 1 adds, then the two states to add, then 1 for a request from an
        // application.
        std::array<std::uint32_t, 5> add{1, atom(kSkipTaskbar), atom(kSkipPager), 1, 0};
        send_to_root(w, atom(kNetState), add);
      }
    }
    xcb_flush(c_);
  }

  // Without a size the window keeps the one it had; its position is not set either way.
  void park(Window window, std::optional<Frame> size) override {
    const auto w = static_cast<xcb_window_t>(window);
    withdraw(w);
    if (size) {
      const std::uint32_t values[] = {static_cast<std::uint32_t>(std::max(1, size->width)),
                                      static_cast<std::uint32_t>(std::max(1, size->height))};
      xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    }
    xcb_flush(c_);
  }

  void hide(Window window) override {
    const auto w = static_cast<xcb_window_t>(window);
    // With no window manager nobody would act on the iconic state, and mapping would put the
    // window on screen.
    if (!has_window_manager()) {
      withdraw(w);
    } else if (!iconic(window)) {
      // Mapped iconic straight away, never on screen. Not transient for the
      // app's window while so: a window manager iconifies a transient's
      // whole family with it.
      if (shown(window) || has_wm_state(w)) withdraw(w);
      // Must come before the deletion below, since it writes the transient property itself. The
      // next show writes that property back the same way.
      set_hints(w, kIconicState);
      xcb_delete_property(c_, w, XCB_ATOM_WM_TRANSIENT_FOR);
      xcb_map_window(c_, w);
    }
    xcb_flush(c_);
  }

  // Mapped inside an unmapped parent counts as shown too; a failed question counts as not shown.
  bool shown(Window window) override {
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, static_cast<xcb_window_t>(window)), nullptr)};
    return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
  }

  // Relies on WM_STATE, which the window manager writes, so a window without that property is not
  // iconic.
  bool iconic(Window window) override {
    auto state = wm_state(static_cast<xcb_window_t>(window));
    return state && *state == kIconicState;
  }

  // Climbs from the focused window through its parents, so focus in a descendant counts. The walk
  // checks at most 16 windows, the focused one included.
  bool holds_focus(Window window) override {
    Freed<xcb_get_input_focus_reply_t> f{
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
    if (!f) return false;
    xcb_window_t at = f->focus;
    // None and PointerRoot are 0 and 1.
    for (int depth = 0; at > 1 && at != root_ && depth < 16; ++depth) {
      if (at == window) return true;
      Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, at), nullptr)};
      if (!t) return false;
      at = t->parent;
    }
    return false;
  }

  void focus_main() override {
    const auto main = static_cast<xcb_window_t>(main_window_ ? main_window_() : 0);
    if (!main) return;
    if (has_window_manager()) {
      // As a pager's request it stands for a direct user action, which window managers tend to
      // honour where they might refuse an application's own.
      std::array<std::uint32_t, 5> data{kSourcePager, XCB_CURRENT_TIME, 0, 0, 0};
      send_to_root(main, atom(kActiveWindow), data);
    } else {
      xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, main, XCB_CURRENT_TIME);
    }
    xcb_flush(c_);
  }

  // Asked anew at each call, so a window manager that starts later is noticed.
  bool has_window_manager() override {
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom(kSupportingCheck), XCB_ATOM_WINDOW, 0, 1),
        nullptr)};
    return r && xcb_get_property_value_length(r.p) >= 4;
  }

 private:
  // Indexes atoms_; kAtomCount stays last, as it gives the array its size.
  enum AtomIndex {
    kPid,
    kWindowType,
    kMotifHints,
    kNetState,
    kSkipTaskbar,
    kSkipPager,
    kUserTime,
    kWmState,
    kActiveWindow,
    kSupportingCheck,
    kAtomCount
  };
  xcb_atom_t atom(AtomIndex i) const { return atoms_[i]; }

  std::vector<xcb_window_t> children(xcb_window_t w) {
    Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)};
    if (!t) return {};
    const xcb_window_t* kids = xcb_query_tree_children(t.p);
    // Copied out, because the list lies inside the reply that is freed on return.
    return {kids, kids + xcb_query_tree_children_length(t.p)};
  }

  // Geometry gives a position relative to the parent, so the origin is translated to the root
  // instead: a window at 4, 24 in a frame at 100, 200 yields 104, 224. The size does come from the
  // geometry.
  std::optional<Frame> frame_of(xcb_window_t w) {
    auto g_cookie = xcb_get_geometry(c_, w);
    auto t_cookie = xcb_translate_coordinates(c_, w, root_, 0, 0);
    Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, g_cookie, nullptr)};
    Freed<xcb_translate_coordinates_reply_t> t{
        xcb_translate_coordinates_reply(c_, t_cookie, nullptr)};
    if (!g || !t) return std::nullopt;
    return Frame{t->dst_x, t->dst_y, g->width, g->height};
  }

  // The property holds the state and then an icon window; only the first value is used. Empty
  // means no window manager has recorded a state.
  std::optional<std::uint32_t> wm_state(xcb_window_t w) {
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom(kWmState), atom(kWmState), 0, 2), nullptr)};
    if (!r || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  }
  bool has_wm_state(xcb_window_t w) { return wm_state(w).has_value(); }

  // ICCCM's withdrawal: the unmap, and the synthetic one that tells a
  // window manager of a window it may hold iconic.
  void withdraw(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    xcb_unmap_notify_event_t e{};
    e.response_type = XCB_UNMAP_NOTIFY;
    e.event = root_;
    e.window = w;
    e.from_configure = 0;
    xcb_send_event(c_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
  }

  // Read when the window is mapped, so set each time before that.
  void set_hints(xcb_window_t w, std::uint32_t initial_state) {
    // Its own type: a CARDINAL-typed one is ignored.
    const std::array<std::uint32_t, 5> motif{kMotifDecorations, 0, 0, 0, 0};
    // Five values: flags, functions, decorations, input mode, status. Only decorations is flagged
    // as set, and it is 0.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(kMotifHints), atom(kMotifHints), 32,
                        motif.size(), motif.data());
    const auto main = static_cast<xcb_window_t>(main_window_ ? main_window_() : 0);
    // While the app has no window, an earlier transient property is left as it was.
    if (main)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                          32, 1, &main);
    const std::array<xcb_atom_t, 2> states{atom(kSkipTaskbar), atom(kSkipPager)};
    // Replaces the whole list, so any other state the window had set there is dropped.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(kNetState), XCB_ATOM_ATOM, 32,
                        states.size(), states.data());
    // A user time of 0 maps it without taking the focus.
    const std::uint32_t never = 0;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(kUserTime), XCB_ATOM_CARDINAL, 32, 1,
                        &never);
    // WM_HINTS is read, changed and written back to keep the program's other hints. Flags come
    // first and the initial state third: flags of 1 become 3, with the state in hints[2]. A
    // missing or short property leaves the rest 0.
    std::array<std::uint32_t, 9> hints{};
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr)};
    if (r) {
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.p));
      std::memcpy(hints.data(), xcb_get_property_value(r.p),
                  std::min(length, sizeof(std::uint32_t) * hints.size()));
    }
    hints[0] |= kStateHint;
    hints[2] = initial_state;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        hints.size(), hints.data());
  }

  // Window managers listen on the root for such requests, so the event goes there and its window
  // field names the one it concerns.
  void send_to_root(xcb_window_t about, xcb_atom_t type, const std::array<std::uint32_t, 5>& data) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = about;
    e.type = type;
    for (std::size_t i = 0; i < data.size(); ++i) e.data.data32[i] = data[i];
    xcb_send_event(c_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
  }

  xcb_connection_t* c_;
  // Called at each use, not once, since the app's window may appear or change later; 0 or an empty
  // function means none.
  std::function<std::uint64_t()> main_window_;
  xcb_window_t root_ = 0;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
};

}  // namespace

// Returns null when DISPLAY is unset or empty, or when the connection fails, so callers must
// check.
std::shared_ptr<embedded_browser::TabWindows> make_x11_tab_windows(
    std::function<std::uint64_t()> main_window) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // XCB reports a failed connection through a non-null object, so the error has to be asked for,
  // and that object still needs disconnecting.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  return std::make_shared<X11TabWindows>(c, std::move(main_window));
}

}  // namespace nolm::desktop
