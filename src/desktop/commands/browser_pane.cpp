// The browser pane's commands over the embedded browser: each hands its
// argument record to the embedded browser's own bodies.
#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/bodies.h"
#include "desktop/commands/pin.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/embedded.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/runtime_status.h"

namespace nolm::desktop_commands {

namespace {

// Turns a body's outcome into the page's reply: success becomes a JSON null, a failure its message
// as JSON.
Reply answer(Result<> done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

struct LayoutArgs {
  std::string session_id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;
};
// The quoted names are the keys the page sends, so "sessionId" lands in session_id. A member can
// be renamed freely; a changed key breaks the page's calls.
NOLM_JSON_RECORD(LayoutArgs, "Args", field("sessionId", &LayoutArgs::session_id),
                 field("x", &LayoutArgs::x), field("y", &LayoutArgs::y),
                 field("width", &LayoutArgs::width), field("height", &LayoutArgs::height),
                 field("visible", &LayoutArgs::visible))

Reply browser_layout(const LayoutArgs& args) {
  // The new layout stays stored whether or not the re-layout can be posted.
  embedded_browser::set_pane_layout(embedded_browser::PaneLayout{
      args.session_id, args.x, args.y, args.width, args.height, args.visible});
  return answer(embedded_browser::refresh_browser_layout());
}

struct PinsArgs {
  std::vector<Pin> pins;
};
NOLM_JSON_RECORD(PinsArgs, "Args", field("pins", &PinsArgs::pins))

Reply browser_pins(const PinsArgs& args) {
  std::vector<embedded_browser::PanePlacement> pins;
  // A pin names its tab directly, without a session, unlike the layout above. The list is handed
  // over whole, so an empty one from the page is passed on as an empty list.
  for (const Pin& pin : args.pins) pins.push_back({pin.tab, pin.x, pin.y, pin.width, pin.height});
  embedded_browser::set_pinned_panes(std::move(pins));
  return answer(embedded_browser::refresh_browser_layout());
}

struct NavArgs {
  std::string session_id;
  std::string action;
  std::optional<std::int32_t> tab;
};
NOLM_JSON_RECORD(NavArgs, "Args", field("sessionId", &NavArgs::session_id),
                 field("action", &NavArgs::action), field("tab", &NavArgs::tab))

Reply browser_nav(const NavArgs& args) {
  // The action goes on as the page sent it; what pane_nav reports as an error becomes the reply's
  // error.
  return answer(embedded_browser::pane_nav(args.session_id, args.action, args.tab));
}

struct OpenArgs {
  std::string session_id;
  std::string url;
  bool new_tab = false;
  std::optional<std::int32_t> tab;
};
NOLM_JSON_RECORD(OpenArgs, "Args", field("sessionId", &OpenArgs::session_id),
                 field("url", &OpenArgs::url), field("newTab", &OpenArgs::new_tab),
                 field("tab", &OpenArgs::tab))

Reply browser_open(const OpenArgs& args) {
  return answer(embedded_browser::open_in_pane(args.session_id, args.url, args.new_tab, args.tab));
}

// The page's tab index: a u64 on this machine, named as the page names it.
struct Index {
  // Chosen by field<Index> for MoveArgs::to alone; a plain field such as ShotArgs::shot goes by
  // its member's type.
  template <class S>
  static ::nolm::json::Status read(S& s, std::uint64_t& out) {
    return ::nolm::json::Codec<std::uint64_t>::read_as(s, out, ::nolm::json::Expect{"usize"});
  }
  template <class W>
  static void write(W& w, std::uint64_t v) {
    w.unsigned_number(v);
  }
};

struct MoveArgs {
  std::string session_id;
  std::int32_t id = 0;
  std::uint64_t to = 0;
};
NOLM_JSON_RECORD(MoveArgs, "Args", field("sessionId", &MoveArgs::session_id),
                 field("id", &MoveArgs::id), field<Index>("to", &MoveArgs::to))

Reply browser_move(const MoveArgs& args) {
  // Not wrapped in answer(), because pane_move's result already serves as the reply; the same
  // holds for the tabs, the history and the two Chromium commands below.
  return embedded_browser::pane_move(args.session_id, args.id, args.to);
}

struct TabIdArgs {
  std::string session_id;
  std::int32_t id = 0;
};
NOLM_JSON_RECORD(TabIdArgs, "Args", field("sessionId", &TabIdArgs::session_id),
                 field("id", &TabIdArgs::id))

Reply browser_close(const TabIdArgs& args) {
  return answer(embedded_browser::pane_close(args.session_id, args.id));
}

Reply browser_activate(const TabIdArgs& args) {
  return answer(embedded_browser::pane_activate(args.session_id, args.id));
}

Reply browser_devtools(const SessionTabArgs& args) {
  return answer(embedded_browser::pane_devtools(args.session_id, args.tab));
}

struct PanePickArgs {
  std::string session_id;
  bool start = false;
};
NOLM_JSON_RECORD(PanePickArgs, "Args", field("sessionId", &PanePickArgs::session_id),
                 field("start", &PanePickArgs::start))

Reply browser_pick(const PanePickArgs& args) {
  return answer(embedded_browser::pane_pick(args.session_id, args.start));
}

Reply browser_tabs(const SessionArgs& args) { return embedded_browser::pane_tabs(args.session_id); }

Reply browser_history(const SessionArgs& args) {
  return embedded_browser::pane_history(args.session_id);
}

struct ShotArgs {
  std::uint64_t shot = 0;
};
NOLM_JSON_RECORD(ShotArgs, "Args", field("shot", &ShotArgs::shot))

Reply browser_shutter_ready(const ShotArgs& args) {
  // Raised on the main thread, after the pane's earlier commands; a refused
  // post leaves the screenshot to its own time limit.
  (void)embedded_browser::post_to_main_thread(
      [shot = args.shot] { embedded_browser::shot_ready(shot); });
  return json();
}

Reply chromium_status(const NoArgs&) { return embedded_browser::chromium_status_command(); }
Reply chromium_download(const NoArgs&) { return embedded_browser::chromium_download_command(); }

// A coroutine without a wait of its own: the removal runs in one go on the thread that resumes it,
// and holds that thread until it is done.
asio::awaitable<Reply> chromium_remove(NoArgs) {
  auto removed = embedded_browser::remove_chromium_runtime();
  if (!removed) co_return std::unexpected(json(removed.error()));
  co_return json();
}

}  // namespace

// Declared in bodies.h for other files, so it stands between the unnamed namespaces, as
// browser_snapshot does further down; inside one it would have no external linkage.
std::uint64_t shutter_count() { return embedded_browser::ready_shot(); }

namespace {

// Takes three round trips to the tab: the window's inner size, the scroll position, then a
// screenshot clipped to exactly that part. CO_TRY ends it at the first step that fails, with that
// step's error. The caller sees to the screenshot lock; none is taken here.
asio::awaitable<Result<std::string>> capture_tab(std::int32_t tab) {
  auto& automation = embedded_browser::automation();
  // The parentheses make the braces an object literal; without them the script would parse as a
  // block.
  auto size_or =
      co_await automation.evaluate_script(tab, std::string("({ w: innerWidth, h: innerHeight })"));
  const json size = CO_TRY(std::move(size_or));
  auto metrics_or =
      co_await automation.devtools_send(tab, std::string("Page.getLayoutMetrics"), json::object());
  auto metrics = CO_TRY(std::move(metrics_or));
  const json viewport = metrics.value("cssVisualViewport", json());
  // Indexing a const json with a missing key is undefined, so the key is looked for first. A value
  // that is absent becomes null in the clip.
  auto member = [](const json& v, const char* key) {
    return v.is_object() && v.contains(key) ? v[key] : json();
  };
  // The clip is in the document's coordinates, so the scroll offset is its corner. A page scrolled
  // down by 1200 in an 800 by 600 window gives x 0, y 1200, width 800 and height 600, which is the
  // part in view.
  json clip = json::object();
  clip["x"] = member(viewport, "pageX");
  clip["y"] = member(viewport, "pageY");
  clip["width"] = member(size, "w");
  clip["height"] = member(size, "h");
  clip["scale"] = 1;
  json capture = json::object();
  capture["format"] = std::string("jpeg");
  capture["quality"] = 60;
  // Asks for fast encoding rather than the smallest file; the quality above is on JPEG's scale up
  // to 100.
  capture["optimizeForSpeed"] = true;
  capture["clip"] = std::move(clip);
  auto shot_or = co_await automation.devtools_send(tab, std::string("Page.captureScreenshot"),
                                                   std::move(capture));
  auto shot = CO_TRY(std::move(shot_or));
  // Checked before get<std::string>(), which throws on any other type. DevTools sends the image
  // already in base64, so only the data URL's prefix is added.
  if (!shot.value("data", json()).is_string())
    co_return std::unexpected(std::string("no image came back"));
  co_return "data:image/jpeg;base64," + shot["data"].get<std::string>();
}

}  // namespace

// Settles the lock first, then the tab, then takes the picture, which goes back as a data URL
// string. The arguments come by value because they are read after a wait, when a reference could
// be dangling.
asio::awaitable<Reply> browser_snapshot(SessionTabArgs args) {
  // The automation's screenshot lock, so the picture never lands inside an
  // agent's shot or viewport change; while an agent's shot waits for the
  // pane to get ready, the pane's own picture goes ahead without it.
  std::optional<runtime::AsyncMutex::Guard> held;
  if (!embedded_browser::shot_in_progress()) {
    // Waits up to 300 ms for the lock and gives up with an error after that. The guard lives in
    // the coroutine's frame, so it covers all the waits inside capture_tab and is released on
    // every return.
    held =
        co_await embedded_browser::automation().hold_capture_within(std::chrono::milliseconds(300));
    if (!held) co_return std::unexpected(json("a screenshot is in progress"));
  }
  std::optional<std::int32_t> browser;
  if (args.tab) {
    // A named tab counts only if it belongs to the session. If session "a" asks for tab 7 and that
    // is a tab of "b", `browser` stays empty and the reply is "no tab is open"; there is no
    // fallback to the session's own tab.
    if (embedded_browser::browser_session_for(*args.tab) == args.session_id) browser = args.tab;
  } else {
    browser = embedded_browser::browser_for_session(args.session_id);
  }
  if (!browser) co_return std::unexpected(json("no tab is open"));
  auto picture = co_await capture_tab(*browser);
  if (!picture) co_return std::unexpected(json(picture.error()));
  co_return json(*picture);
}

// The rows are static because the span only points at them and has to stay valid after the return.
// Plain functions and coroutines share the table; a new command needs its row here to be found
// under its name.
std::span<const DesktopRow> pane_rows() {
  static const DesktopRow rows[] = {
      {"browser_layout", browser_layout},
      {"browser_pins", browser_pins},
      {"browser_nav", browser_nav},
      {"browser_open", browser_open},
      {"browser_move", browser_move},
      {"browser_close", browser_close},
      {"browser_activate", browser_activate},
      {"browser_history", browser_history},
      {"browser_devtools", browser_devtools},
      {"browser_shutter_ready", browser_shutter_ready},
      {"chromium_remove", chromium_remove},
      {"browser_snapshot", browser_snapshot},
      {"browser_tabs", browser_tabs},
      {"browser_pick", browser_pick},
      {"chromium_download", chromium_download},
      {"chromium_status", chromium_status},
  };
  return rows;
}

}  // namespace nolm::desktop_commands
