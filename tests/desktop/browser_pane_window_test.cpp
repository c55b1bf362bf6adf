// The browser pane in nolm-app's window under Xvfb: the start page lists
// the session's server, a row opens it in the session's Chromium laid over
// the pane, and a menu over the pane swaps the live window for its still
// picture. The screen is read with root-window grabs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "platform/listening_ports.h"
#include "relay/fake_relay_fixture.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::start_program;
using nolm::testing::start_program_at;
using nolm::testing::TempDir;

// Windows and pages under Xvfb: a minute at most, looked at every 50 ms.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return nolm::testing::eventually(std::forward<F>(done), limit, std::chrono::milliseconds(50));
}

struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
};

// The X display the window shows on, read as a user would see it.
class RootScreen {
 public:
  explicit RootScreen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    // A window that goes while it is read is no error of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~RootScreen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // Chromium's own top-level windows that show on the screen.
  std::vector<Placed> chromium_on_screen() {
    std::vector<Placed> out;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
    const int sw = DisplayWidth(display_, DefaultScreen(display_));
    const int sh = DisplayHeight(display_, DefaultScreen(display_));
    for (unsigned i = 0; i < count; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(display_, children[i], &hint)) continue;
      // "Chromium", or "Chromium-browser" for an app window.
      const bool chromium = hint.res_class && std::string(hint.res_class).starts_with("Chromium");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes a{};
      if (!chromium || !XGetWindowAttributes(display_, children[i], &a)) continue;
      if (a.override_redirect || a.map_state != IsViewable) continue;
      if (a.x + a.width <= 0 || a.y + a.height <= 0 || a.x >= sw || a.y >= sh) continue;
      out.push_back({a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    return out;
  }

  // The app's own window ("Nolm"), viewable.
  std::optional<Placed> app_window() {
    std::optional<Placed> out;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count && !out; ++i) {
      char* name = nullptr;
      const bool nolm =
          XFetchName(display_, children[i], &name) && name && std::string(name) == "Nolm";
      if (name) XFree(name);
      XWindowAttributes a{};
      if (!nolm || !XGetWindowAttributes(display_, children[i], &a)) continue;
      if (a.map_state == IsViewable) out = Placed{a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return out;
  }

  // A click of the first button at a point of the screen, as a user's.
  void click_at(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }

  // Ctrl and a key, typed into the Chromium window at that point.
  void ctrl_key_into(int x, int y, KeySym key) {
    Window root = DefaultRootWindow(display_), child = 0;
    int cx = 0, cy = 0;
    XTranslateCoordinates(display_, root, root, x, y, &cx, &cy, &child);
    if (child) XSetInputFocus(display_, child, RevertToParent, CurrentTime);
    const KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, ctrl, True, 0);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XTestFakeKeyEvent(display_, ctrl, False, 0);
    XFlush(display_);
  }

  // One pixel of the screen, as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0UL;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }

  // Every top-level window: class, map state and place (for failures).
  std::string windows() {
    std::ostringstream out;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return "";
    for (unsigned i = 0; i < count; ++i) {
      XClassHint hint{};
      std::string name = "?";
      if (XGetClassHint(display_, children[i], &hint)) {
        name = std::string(hint.res_name ? hint.res_name : "") + "/" +
               (hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      XWindowAttributes a{};
      XGetWindowAttributes(display_, children[i], &a);
      out << name << " map=" << a.map_state << " or=" << a.override_redirect << " " << a.x << ","
          << a.y << " " << a.width << "x" << a.height << "\n";
    }
    if (children) XFree(children);
    return out.str();
  }

  // Pixels of the whole screen near the colour (each channel within 24).
  long count(unsigned r, unsigned g, unsigned b) {
    Window root = DefaultRootWindow(display_);
    const int sw = DisplayWidth(display_, DefaultScreen(display_));
    const int sh = DisplayHeight(display_, DefaultScreen(display_));
    XImage* image = XGetImage(display_, root, 0, 0, sw, sh, AllPlanes, ZPixmap);
    if (!image) return -1;
    long n = 0;
    auto near = [](unsigned a, unsigned b) { return (a > b ? a - b : b - a) <= 24; };
    for (int y = 0; y < sh; ++y) {
      for (int x = 0; x < sw; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        if (near((p >> 16) & 0xff, r) && near((p >> 8) & 0xff, g) && near(p & 0xff, b)) ++n;
      }
    }
    XDestroyImage(image);
    return n;
  }

  // The whole screen as a binary PPM, for a person to look at.
  void save(const fs::path& path) {
    Window root = DefaultRootWindow(display_);
    const int sw = DisplayWidth(display_, DefaultScreen(display_));
    const int sh = DisplayHeight(display_, DefaultScreen(display_));
    XImage* image = XGetImage(display_, root, 0, 0, sw, sh, AllPlanes, ZPixmap);
    if (!image) return;
    std::string out = "P6\n" + std::to_string(sw) + " " + std::to_string(sh) + "\n255\n";
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        out += {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
      }
    XDestroyImage(image);
    nolm::testing::write_file(path, out);
  }

 private:
  Display* display_;
};

class BrowserPaneWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  void SetUp() override {
    if (::access("/usr/lib/chromium/chromium", X_OK) != 0)
      GTEST_SKIP() << "Debian's chromium is not installed";
    fs::create_directories(user_home_);
    nolm::testing::private_app_home(data_);
    xvfb_.emplace(scratch_.path());
    display_ = xvfb_->display();
    ASSERT_FALSE(display_.empty()) << xvfb_->output();
    auto serve_env = base_env();
    serve_env.insert(serve_env_.begin(), serve_env_.end());
    server_.emplace(
        start_program("nolm-serve", {}, environment_with(serve_env), scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
  }

  std::map<std::string, std::optional<std::string>> base_env() const {
    return nolm::testing::app_env(data_, user_home_);
  }

  bool page_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return tools_.evaluate(expression) == json(true); }, limit);
  }

  // A desktop-only command, called as the page calls it: {"ok", "value"}.
  json shell_call(const std::string& cmd, const json& args) {
    return tools_.evaluate(nolm::testing::shell_call(cmd, args));
  }

  json invoke(const std::string& cmd, const json& args) {
    return shell_call("server_invoke", {{"server", "local"}, {"cmd", cmd}, {"args", args}});
  }

  void open_window() {
    const auto opened = nolm::testing::open_app_window(app_, tools_,
                                                       {.env = base_env(),
                                                        .display = display_,
                                                        .scratch = scratch_.path(),
                                                        .program = app_program_});
    ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
    // No first-run screen covers the window (and the native view under it).
    const auto past = nolm::testing::past_first_run(tools_);
    ASSERT_TRUE(past) << past.error();
    // Xvfb has no window manager to give the window focus.
    tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  }

  bool click(const std::string& selector) {
    return tools_.evaluate("(() => { const e = document.querySelector(" + json(selector).dump() +
                           "); if (!e) return false; e.click(); return true; })()") == json(true);
  }

  // The element's area in CSS pixels of the page.
  double area_of(const std::string& selector) {
    const json a =
        tools_.evaluate("(() => { const r = document.querySelector(" + json(selector).dump() +
                        ")?.getBoundingClientRect(); return r ? r.width * r.height : 0; })()");
    return a.is_number() ? a.get<double>() : 0;
  }

  // Opens the settings on their Integrations tab; the Browser row's
  // description and control, as shown.
  json browser_setting() {
    if (!page_until(
            "(() => { if (document.querySelector('.settings-page')) return true;"
            " document.querySelector('button[aria-label=Settings]')?.click(); return false; "
            "})()") ||
        !page_until(
            "(() => { const t = document.querySelector('[role=tab][data-tab=integrations]');"
            " if (!t) return false; if (t.getAttribute('aria-selected') !== 'true') t.click();"
            " return t.getAttribute('aria-selected') === 'true'; })()"))
      return nullptr;
    json row;
    eventually([&] {
      row = tools_.evaluate(
          "(() => { const r = [...document.querySelectorAll('.st-row')].find((r) => "
          "r.querySelector('.st-row-label')?.textContent === 'Browser'); return r ? "
          "{ description: r.querySelector('.st-row-description')?.textContent ?? null, "
          "control: r.querySelector('.st-row-control')?.textContent ?? null } : null; })()");
      return row.is_object();
    });
    return row;
  }

  TempDir scratch_;
  // Added to nolm-serve's variables, set before SetUp.
  std::map<std::string, std::optional<std::string>> serve_env_;
  // The window's program, which a test may wrap.
  std::string app_program_ = nolm::testing::program_path("nolm-app");
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  std::string display_;
  nolm::testing::DevTools tools_{nolm::testing::free_loopback_port()};
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::optional<Program> server_;
  std::optional<Program> app_;
};

// A session of the fake agent whose own server (a child of its shell)
// serves a page of one colour, shown on its Browser tab's start page.
class BrowserPaneSession : public BrowserPaneWindow {
 protected:
  // The window, the session started with `prompt` and shown once its
  // timeline holds `reply`, and a Browser tab in front.
  void open_session(const std::string& prompt, const std::string& reply) {
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(
        repo_, "index.html",
        "<!doctype html><style>html,body{margin:0;height:100%;background:rgb(0,200,0)}</style>\n");
    open_window();
    const json sent = send(prompt, true);
    ASSERT_EQ(sent.value("ok", false), true) << sent;
    const std::string row = ".sb-row[data-session=\"" + id_ + "\"]";
    ASSERT_TRUE(page_until("document.querySelector(" + json(row).dump() + ") !== null"));
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(page_until("document.body.innerText.includes(" + json(reply).dump() + ")"))
        << tools_.evaluate("document.body.innerText");
    ASSERT_TRUE(click("button[aria-label='Add a tab']"));
    ASSERT_TRUE(page_until(
        "[...document.querySelectorAll('[role=menuitem]')].some((b) => b.textContent === "
        "'Browser' && (b.click(), true))"));
  }

  // The agent's server listens on a port the system chooses: a port chosen
  // free and bound later can be taken by another test's server in between.
  void start_session() {
    open_session("http 0 127.0.0.1", "serving on ");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(learn_port());
    // The Browser tab's start page: the server with "this session".
    ASSERT_TRUE(page_until("document.querySelector(" + json(server_row_ + " .bp-badge").dump() +
                           ")?.textContent === 'this session'"))
        << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  }

  // Takes the port from the agent's "serving on N" in the session's timeline.
  bool learn_port() {
    const bool found = eventually([&] {
      static const std::regex serving("serving on ([0-9]+)");
      const std::string shown = invoke("get_session_by_id", {{"sessionId", id_}}).dump();
      std::smatch match;
      if (!std::regex_search(shown, match, serving)) return false;
      port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
      server_row_ = ".bp-server[data-port='" + std::to_string(port_) + "']";
      return true;
    });
    EXPECT_TRUE(found) << app_->stderr_text();
    return found;
  }

  json send(const std::string& prompt, bool fresh) { return send_to(id_, prompt, fresh); }

  json send_to(const std::string& session, const std::string& prompt, bool fresh) {
    return invoke("send_msg", {{"sessionId", session},
                               {"prompt", prompt},
                               {"attachmentPaths", json::array()},
                               {"harness", "claude_code"},
                               {"model", "sonnet"},
                               {"permissionMode", "auto"},
                               {"fast", false},
                               {"cwd", fs::canonical(repo_).string()},
                               {"useWorktree", false},
                               {"isNewSession", fresh}});
  }

  // Types the text into the bar's address field and presses Enter.
  bool type_address(const std::string& text) {
    return tools_.evaluate(
               "(() => { const f = document.querySelector('.bp-input'); if (!f) return false;"
               " f.focus(); const set = Object.getOwnPropertyDescriptor("
               "HTMLInputElement.prototype, 'value').set; set.call(f, " +
               json(text).dump() +
               "); f.dispatchEvent(new Event('input', { bubbles: true }));"
               " f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
               " return true; })()") == json(true);
  }

  // The key of the strip's tab in front ("chat", "page:3", "group:1", …).
  std::string front_tab() {
    const json key =
        tools_.evaluate("document.querySelector('.tab[aria-selected=true]')?.dataset.tab ?? ''");
    return key.is_string() ? key.get<std::string>() : "";
  }

  // Opens the server's row and waits for its page tab in front.
  void open_row() {
    ASSERT_TRUE(click(server_row_ + " .bp-row"));
    ASSERT_TRUE(page_until(
        "document.querySelector('.tab[aria-selected=true]')?.dataset.tab.startsWith('page:') && "
        "document.querySelector('.bp-area') !== null"))
        << tools_.evaluate("document.querySelector('.bp-pane')?.innerText") << app_->stderr_text();
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };
  // The session's agent runs `nolm browser` with these words, as its shell
  // tool would (the fake's "run", a turn that lasts until the command ends).
  Ran agent_runs(const std::string& words) {
    const std::string base = (scratch_ / ("agent-" + std::to_string(++runs_))).string();
    const json sent =
        send("run " + nolm::testing::program_path("nolm") + " browser " + words + " > " + base +
                 ".out 2> " + base + ".err; echo $? > " + base + ".status",
             false);
    EXPECT_EQ(sent.value("ok", false), true) << sent;
    Ran ran;
    EXPECT_TRUE(eventually(
        [&] {
          std::ifstream status(base + ".status");
          return static_cast<bool>(status >> ran.status);
        },
        std::chrono::seconds(120)))
        << words << app_->stderr_text();
    ran.out = nolm::testing::read_file(base + ".out");
    ran.err = nolm::testing::read_file(base + ".err");
    return ran;
  }

  // The pid that listens on the port, or 0.
  static std::uint32_t listener_of(std::uint16_t port) {
    for (const auto& l : nolm::platform::listening_ports())
      if (l.port == port) return l.pid;
    return 0;
  }

  fs::path repo_ = scratch_ / "work" / "app";
  std::string id_ = "0190f0b0-0000-7000-8000-00000000b201";
  int runs_ = 0;
  // Set once the agent's server listens (learn_port).
  std::uint16_t port_ = 0;
  std::string server_row_;
};

TEST_F(BrowserPaneSession, TheStartPagesServerOpensInTheNativeViewAndAMenuSwapsItForThePicture) {
  start_session();
  // Debian's Chromium is ready: no runtime card.
  EXPECT_EQ(tools_.evaluate("document.querySelector('.bp-card') === null"), json(true));

  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  EXPECT_TRUE(screen.chromium_on_screen().empty());
  open_row();
  // The page shows over the pane: most of the area is its colour.
  const double area = area_of(".bp-area");
  ASSERT_GT(area, 10000);
  ASSERT_TRUE(eventually([&] { return screen.count(0, 200, 0) > area / 2; }))
      << screen.count(0, 200, 0) << " of " << area << app_->stderr_text();
  EXPECT_FALSE(screen.chromium_on_screen().empty())
      << screen.windows()
      << tools_.evaluate(
             "JSON.stringify([getComputedStyle(document.body).pointerEvents, "
             "document.activeElement?.outerHTML.slice(0, 200), "
             "...[...document.querySelectorAll('[role=menu], [role=dialog], [role=alertdialog], "
             "[role=listbox], [data-layer]')].map((e) => [e.outerHTML.slice(0, 120), "
             "JSON.stringify(e.getBoundingClientRect())])])");

  // A menu over the area: the picture stands in, Chromium leaves the
  // screen and the menu (marked in magenta here) is seen over the picture.
  ASSERT_TRUE(click("button[aria-label='Device size']"));
  // The page's policy allows no style sheets of ours: the mark goes on the element.
  ASSERT_TRUE(page_until(
      "(() => { const m = document.querySelector('.bp-menu'); if (!m) return false;"
      " for (const e of [m, ...m.querySelectorAll('*')]) { e.style.setProperty('background',"
      " 'rgb(255, 0, 255)', 'important'); e.style.setProperty('color', 'rgb(255, 0, 255)',"
      " 'important'); } return true; })()"));
  const double menu = area_of(".bp-menu");
  ASSERT_TRUE(eventually([&] {
    return screen.chromium_on_screen().empty() && screen.count(255, 0, 255) > menu / 2;
  })) << screen.count(255, 0, 255)
      << " of " << menu << "\n"
      << screen.windows() << "green " << screen.count(0, 200, 0) << "\n"
      << tools_.evaluate(
             "JSON.stringify([...document.querySelectorAll('.bp-menu, .bp-picture, "
             ".bp-area')].map((e) => [e.className, JSON.stringify(e.getBoundingClientRect())]))");
  // A snapshot later than the interface's 400 ms wait (a loaded machine)
  // leaves the area empty instead: the picture is checked when it came.
  const bool pictured =
      tools_.evaluate("document.querySelector('.bp-picture') !== null") == json(true);
  // The picture is the page: the area keeps its colour under the menu.
  if (pictured) {
    EXPECT_GT(screen.count(0, 200, 0), (area - menu) / 3);
  }

  // Closed again: Chromium comes back, and the picture goes only once it
  // is back (each sample reads the screen before the page).
  ASSERT_TRUE(click("button[aria-label='Device size']"));
  bool back_first = true;
  ASSERT_TRUE(eventually([&] {
    const bool shown = !screen.chromium_on_screen().empty();
    const bool picture =
        tools_.evaluate("document.querySelector('.bp-picture') !== null") == json(true);
    if (!picture && !shown) back_first = false;
    return shown && !picture;
  }));
  if (pictured) {
    EXPECT_TRUE(back_first);
  }
  EXPECT_GT(screen.count(0, 200, 0), area / 2);

  // A new browser tab's start page: the page among the recent visits, and
  // the view out of sight.
  ASSERT_TRUE(click("button[aria-label='Add a tab']"));
  ASSERT_TRUE(page_until(
      "[...document.querySelectorAll('[role=menuitem]')].some((b) => b.textContent === 'Browser' "
      "&& (b.click(), true))"));
  EXPECT_TRUE(
      page_until("[...document.querySelectorAll('.bp-section')].some((s) => "
                 "s.querySelector('.bp-heading')?.textContent === 'Recently visited' && "
                 "s.innerText.includes('localhost:" +
                 std::to_string(port_) + "'))"))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); })) << screen.windows();
}

TEST_F(BrowserPaneSession, DeviceSizesLayTheViewOutInTheirBoxAndAStoppedServerGetsItsPage) {
  start_session();
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  ASSERT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();
  auto only = [&](int width, int height) {
    return eventually([&] {
      auto shown = screen.chromium_on_screen();
      return shown.size() == 1 && shown[0].width == width && shown[0].height == height;
    });
  };
  auto pick = [&](const std::string& label) {
    return click("button[aria-label='Device size']") &&
           page_until(
               "[...document.querySelectorAll('.bp-menu [role=menuitemradio]')].some((b) => "
               "b.textContent.endsWith(" +
               json(label).dump() + ") && (b.click(), true))");
  };
  // A preset: the view is a box of its size inside the area.
  ASSERT_TRUE(pick("iPhone SE"));
  EXPECT_TRUE(only(375, 667)) << screen.windows();
  ASSERT_TRUE(click(".bp-sizes button:nth-of-type(1)"));  // Rotate
  EXPECT_TRUE(only(667, 375)) << screen.windows();

  // Responsive: typed sizes are clamped to 200..4000 (the area cuts 4000).
  ASSERT_TRUE(pick("Responsive"));
  auto type_size = [&](const std::string& field, const std::string& value) {
    return tools_.evaluate(
               "(() => { const f = document.querySelector('.bp-sizes input[aria-label=" + field +
               "]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
               "'value').set; set.call(f, " +
               json(value).dump() +
               "); f.dispatchEvent(new Event('input', { bubbles: true }));"
               " f.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); return true; "
               "})()") == json(true);
  };
  ASSERT_TRUE(type_size("Width", "50"));
  ASSERT_TRUE(type_size("Height", "300"));
  EXPECT_TRUE(
      page_until("document.querySelector('.bp-sizes input[aria-label=Width]').value === '200'"));
  EXPECT_TRUE(only(200, 300)) << screen.windows();
  // Saved under a name, it is listed after a reload of the page.
  ASSERT_TRUE(tools_.evaluate(
                  "(() => { const f = document.querySelector('.bp-sizes input[aria-label=\"Name "
                  "(optional)\"]'); const set = Object.getOwnPropertyDescriptor("
                  "HTMLInputElement.prototype, 'value').set; set.call(f, 'Narrow');"
                  " f.dispatchEvent(new Event('input', { bubbles: true })); return true; })()") ==
              json(true));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.bp-sizes button')].some((b) => "
                 "b.textContent === 'Save' && (b.click(), true))"));
  ASSERT_TRUE(page_until("document.querySelector('.bp-size-label')?.textContent === 'Narrow'"));
  EXPECT_EQ(tools_.evaluate("JSON.parse(localStorage.getItem('ulo.browserDevices'))"
                            ".map((d) => [d.label, d.width, d.height])"),
            json::parse(R"([["Narrow", 200, 300]])"));
  // Deleted after its question.
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.bp-sizes button')].some((b) => "
                 "b.textContent === 'Delete this size' && (b.click(), true))"));
  ASSERT_TRUE(
      page_until("document.querySelector('.bp-confirm')?.getAttribute('aria-label') === "
                 "'Delete “Narrow”?'"));
  ASSERT_TRUE(click(".bp-confirm .bp-danger"));
  EXPECT_TRUE(
      page_until("localStorage.getItem('ulo.browserDevices') === '[]' && "
                 "document.querySelector('.bp-sizes') === null"));

  // A local address nothing answers on: the stopped page, and the ask to
  // the agent goes to the session as a message. Held bound, so that no
  // other test's server can take the port meanwhile.
  const nolm::testing::RefusingPort held;
  const std::uint16_t quiet = held.port();
  ASSERT_TRUE(type_address("localhost:" + std::to_string(quiet)));
  const std::string title = "Nothing is answering on localhost:" + std::to_string(quiet);
  ASSERT_TRUE(page_until("document.querySelector('.bp-stopped-title')?.textContent === " +
                         json(title).dump()))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  EXPECT_TRUE(
      page_until("document.querySelector('.bp-stopped').innerText.includes('stopped just now')"))
      << tools_.evaluate(
             "(async () => { const s = await window.__nolmShell; return await new "
             "Promise((resolve) => {"
             " const id = 77; const on = (i, ok, text) => { if (i !== id) return; "
             "s.answered.disconnect(on);"
             " resolve(text); }; s.answered.connect(on); s.call(id, 'browser_tabs', " +
             json(json{{"sessionId", id_}}.dump()).dump() + "); }); })()");
  // The stopped page takes the view's place.
  EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); })) << screen.windows();
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.bp-stopped button')].some((b) => "
                 "b.textContent === 'Ask the agent to restart it' && (b.click(), true))"));
  EXPECT_TRUE(
      page_until("[...document.querySelectorAll('.bp-stopped button')].some((b) => "
                 "b.textContent === 'Asked')"));
  const std::string asked = "The dev server on localhost:" + std::to_string(quiet) +
                            " has stopped: nothing answers there. Start it again.";
  EXPECT_TRUE(eventually([&] {
    const json t = invoke("get_session_by_id", {{"sessionId", id_}});
    return t.dump().find(asked) != std::string::npos;
  })) << invoke("get_session_by_id", {{"sessionId", id_}}).dump().substr(0, 2000);
}

TEST_F(BrowserPaneSession, APickInThePageGoesToTheDraftAndCtrlBInItTogglesTheSidebar) {
  start_session();
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  std::vector<Placed> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = screen.chromium_on_screen()).empty(); }));
  const int cx = shown[0].x + shown[0].width / 2, cy = shown[0].y + shown[0].height / 2;
  ASSERT_TRUE(
      eventually([&] { return screen.count(0, 200, 0) > shown[0].width * shown[0].height / 2; }));

  // Ctrl+B pressed in the page reaches the window's shortcuts.
  const json before = tools_.evaluate("localStorage.getItem('ulo.sidebarCollapsed')");
  screen.ctrl_key_into(cx, cy, XK_b);
  EXPECT_TRUE(eventually([&] {
    return tools_.evaluate("localStorage.getItem('ulo.sidebarCollapsed')") != before;
  })) << before
      << app_->stderr_text();

  // A pick: the element's two lines in the session's draft, the chat in front.
  ASSERT_TRUE(click("button[aria-label='Pick an element']"));
  ASSERT_TRUE(
      page_until("document.querySelector('button[aria-label=\"Pick an "
                 "element\"]')?.getAttribute('aria-pressed') "
                 "=== 'true'"));
  ASSERT_TRUE(eventually(
      [&] {
        screen.click_at(cx, cy);
        return tools_.evaluate("document.querySelector('.tab[aria-selected=true]')?.dataset.tab") ==
               json("chat");
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(page_until(
      "document.querySelector('.cmp-field')?.value.startsWith('Browser element: `') === true"))
      << tools_.evaluate("document.querySelector('.cmp-field')?.value");
  const json text = tools_.evaluate("document.querySelector('.cmp-field').value");
  EXPECT_NE(text.get<std::string>().find(" on http://localhost:" + std::to_string(port_)),
            std::string::npos)
      << text;
  EXPECT_NE(text.get<std::string>().find("\n<"), std::string::npos) << text;
}

// A target=_blank link in the page opens a bare window over the pane that
// is the current tab: no Chromium window with its own tab strip and
// toolbar, and the pane does not switch back to the page that opened it.
TEST_F(BrowserPaneSession, ALinkToANewWindowBecomesTheCurrentTabWithoutChromiumsOwnWindow) {
  start_session();
  // The agent's server serves the checkout as it is on disk.
  nolm::testing::write_file(repo_ / "index.html",
                            "<!doctype html><style>html,body{margin:0;height:100%}"
                            "a{display:block;height:100%;background:rgb(0,200,0)}</style>"
                            "<a href=\"blue.html\" target=\"_blank\">&nbsp;</a>\n");
  nolm::testing::write_file(
      repo_ / "blue.html",
      "<!doctype html><style>html,body{margin:0;height:100%;background:rgb(0,0,200)}</style>\n");
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  std::vector<Placed> shown;
  ASSERT_TRUE(eventually([&] { return (shown = screen.chromium_on_screen()).size() == 1; }))
      << screen.windows();
  const Placed pane = shown[0];
  const long area = static_cast<long>(pane.width) * pane.height;
  ASSERT_TRUE(eventually([&] { return screen.count(0, 200, 0) > area / 2; }));
  screen.click_at(pane.x + pane.width / 2, pane.y + pane.height / 2);
  // The new page fills the pane from its top row: no tab strip or toolbar
  // above it, and only one Chromium window on the screen, where the pane is.
  const bool blue = eventually([&] {
    return screen.chromium_on_screen().size() == 1 && screen.count(0, 0, 200) > area * 9 / 10 &&
           screen.pixel(pane.x + pane.width / 2, pane.y + 2) == 0x0000c8;
  });
  if (const char* shots = std::getenv("NOLM_SCREENSHOTS"))
    screen.save(fs::path(shots) / "pane-new-window.ppm");
  ASSERT_TRUE(blue) << screen.windows() << "blue " << screen.count(0, 0, 200) << " of " << area;
  for (const auto& w : screen.chromium_on_screen()) {
    EXPECT_EQ(w.x, pane.x);
    EXPECT_EQ(w.y, pane.y);
    EXPECT_EQ(w.width, pane.width);
    EXPECT_EQ(w.height, pane.height);
  }
  // The pane's tabs: two, the new one current, its address in the bar.
  const json tabs = shell_call("browser_tabs", {{"sessionId", id_}});
  EXPECT_EQ(tabs["value"].size(), 2u) << tabs;
  EXPECT_TRUE(
      page_until("document.querySelector('.bp-input')?.value.includes('blue.html') === true"))
      << tools_.evaluate("document.querySelector('.bp-input')?.value") << tabs;
  EXPECT_GT(screen.count(0, 0, 200), area * 9 / 10);
}

// A PNG's width and height, from its IHDR chunk.
std::string png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return "(not a PNG)";
  auto word = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
  };
  return std::to_string(word(16)) + "x" + std::to_string(word(20));
}

// The session's agent drives its browser with the client, as its shell tool
// runs it; nolm-serve hands each request to the window, whose Chromium
// serves it. The page the agent's own server serves from its checkout.
class BrowserAgentSession : public BrowserPaneSession {};

TEST_F(BrowserAgentSession, TheAgentsBrowserCommandsReachTheWindowsChromium) {
  nolm::testing::init_repo(repo_);
  nolm::testing::commit_file(
      repo_, "page.html",
      "<!doctype html><title>Agent page</title>\n"
      "<button id=\"send\" onclick=\"document.title = 'Sent'\">Send</button>\n"
      "<input id=\"box\" aria-label=\"Box\" value=\"\">\n"
      "<div id=\"clock\"></div>\n"
      "<script>console.log('hello from the page');\n"
      "document.addEventListener('keydown', (e) => console.log('key ' + e.key), true);\n"
      "setInterval(() => { clock.textContent = Date.now(); "
      "document.body.style.background = `hsl(${Date.now() / 10 % 360}, 70%, 60%)`; }, 30);\n"
      "</script>\n");
  open_window();
  // The events this process's sink hands the page: the window's own, not
  // its server's (those come as "server_event").
  ASSERT_EQ(tools_.evaluate("(async () => { const s = await window.__nolmShell; window.__driven = "
                            "[]; s.event.connect((n, p) => { if (n === 'browser_driven' || n "
                            "=== 'cef_key') window.__driven.push([n, JSON.parse(p)]); }); return "
                            "true; })()"),
            json(true));
  const json served = send("http 0 127.0.0.1", true);
  ASSERT_EQ(served.value("ok", false), true) << served;
  ASSERT_TRUE(learn_port());
  const std::string page = "http://127.0.0.1:" + std::to_string(port_) + "/page.html";

  // Each command with its verb and the answer it prints, as the headless
  // build prints it.
  struct Step {
    std::string args, verb, out;
  };
  const std::vector<Step> steps = {
      {"open " + page, "open", "Agent page \u2014 " + page + "\n"},
      {"snapshot", "snapshot", ""},
      {"find role button click --name Send", "click", "clicked button \"Send\"\n"},
      {"type '#box' typed", "type", ""},
      {"press Ctrl+Shift+K", "press", "pressed Ctrl+Shift+K\n"},
      {"eval document.title", "eval", "Sent\n"},
      {"eval \"document.querySelector('#box').value\"", "eval", "typed\n"},
      {"console", "console", ""},
      {"screenshot", "screenshot", ""},
      {"record start", "record_start",
       "recording at 1440\u00d7900; `nolm browser record stop` when done\n"},
      {"record stop 'My Run'", "record_stop", ""},
  };
  std::vector<Ran> ran;
  for (const auto& step : steps) {
    ran.push_back(agent_runs(step.args));
    ASSERT_EQ(ran.back().status, 0) << step.args << ": " << ran.back().err << app_->stderr_text();
    if (!step.out.empty()) {
      EXPECT_EQ(ran.back().out, step.out) << step.args;
    }
  }
  EXPECT_NE(ran[1].out.find("button \"Send\""), std::string::npos) << ran[1].out;
  EXPECT_NE(ran[1].out.find("textbox \"Box\""), std::string::npos) << ran[1].out;
  EXPECT_NE(ran[7].out.find("hello from the page"), std::string::npos) << ran[7].out;
  // The agent's press is the page's, not the window's shortcut.
  EXPECT_NE(ran[7].out.find("key K"), std::string::npos) << ran[7].out;
  const std::string shot = ran[8].out.substr(0, ran[8].out.size() - 1);
  EXPECT_EQ(fs::path(shot).parent_path(), data_ / "browser" / "shots") << ran[8].out;
  EXPECT_EQ(png_size(nolm::testing::slurp(shot)), "1440x900");
  const fs::path video = data_ / "browser" / "recordings" / id_ / "my-run.mp4";
  EXPECT_EQ(ran[10].out, video.string() + "\n");
  EXPECT_EQ(nolm::testing::run_text("ffprobe -v error -show_entries stream=codec_name,width,height "
                                    "-of compact=p=0:nk=1 '" +
                                    video.string() + "'"),
            "h264|2880|1800\n");
  // The window's Chromium, with the session's own profile, served them.
  EXPECT_TRUE(fs::is_directory(data_ / "browser" / id_));

  // Each command one run of the window's automation: its verb when it
  // starts, none when it ends.
  const json driven = tools_.evaluate("window.__driven");
  std::map<std::uint64_t, std::vector<std::string>> by_run;
  for (const auto& [name, e] : driven.get<std::vector<std::pair<std::string, json>>>()) {
    EXPECT_NE(name, "cef_key") << e;
    if (e.value("sessionId", "") != id_) continue;
    const std::uint64_t run = e.value("run", 0ULL);
    by_run[run].push_back(e["verb"].is_string() ? e["verb"].get<std::string>() : "(end)");
  }
  ASSERT_EQ(by_run.size(), steps.size()) << driven.dump();
  std::size_t i = 0;
  for (const auto& [run, verbs] : by_run) {
    EXPECT_EQ(verbs, (std::vector<std::string>{steps[i].verb, "(end)"}))
        << steps[i].args << " in run " << run;
    ++i;
  }
}

// What the page hears and says about an agent's shot, in order: the
// shooting events, the hiding layout sent and answered, the shutter's
// answer; and whether the bar ever read "Agent is taking a screenshot".
constexpr const char* kShotRecorder = R"js((async () => {
  const s = await window.__nolmShell;
  const seen = (window.__seen = { order: [], activity: false });
  const hiding = new Set();
  s.event.connect((name, text) => {
    if (name !== 'browser_shooting') return;
    const p = JSON.parse(text);
    seen.order.push((p.shooting ? 'shooting ' : 'shot over ') + p.shot);
  });
  const call = s.call;
  s.call = (id, name, args) => {
    const a = JSON.parse(args);
    if (name === 'browser_layout' && a.visible === false) { hiding.add(id); seen.order.push('hide sent'); }
    if (name === 'browser_shutter_ready') seen.order.push('ready ' + a.shot);
    return call(id, name, args);
  };
  s.answered.connect((id) => { if (hiding.delete(id)) seen.order.push('hidden'); });
  new MutationObserver(() => {
    if ([...document.querySelectorAll('.bp-activity')].some((e) => e.textContent === 'Agent is taking a screenshot'))
      seen.activity = true;
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;
})())js";

TEST_F(BrowserPaneSession, AnAgentsScreenshotWaitsForTheHiddenViewAndHoldsOnlyThePage) {
  start_session();
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  ASSERT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();
  ASSERT_EQ(tools_.evaluate(kShotRecorder), json(true));
  // The page's first load over: a navigation that lands during the capture
  // fails the shot by design, which is not what this test is about.
  const std::string page = ":" + std::to_string(port_) + "/";
  ASSERT_TRUE(eventually([&] {
    const json tabs = shell_call("browser_tabs", {{"sessionId", id_}})["value"];
    return tabs.is_array() && !tabs.empty() && std::ranges::all_of(tabs, [&](const json& tab) {
             return !tab.value("loading", true) &&
                    tab.value("url", "").find(page) != std::string::npos;
           });
  })) << shell_call("browser_tabs", {{"sessionId", id_}});

  const Ran shot = agent_runs("screenshot");
  ASSERT_EQ(shot.status, 0) << shot.err << app_->stderr_text();
  ASSERT_TRUE(page_until("window.__seen.order.some((e) => e.startsWith('shot over '))"))
      << tools_.evaluate("window.__seen");
  const json seen = tools_.evaluate("window.__seen");
  const std::vector<std::string> order = seen["order"].get<std::vector<std::string>>();
  auto at = [&](const std::string& e) {
    return std::find(order.begin(), order.end(), e) - order.begin();
  };
  ASSERT_FALSE(order.empty());
  const std::string number = order.front().substr(std::string("shooting ").size());
  EXPECT_EQ(order.front(), "shooting " + number) << seen;
  // The shutter is answered with the shot's number, only after the layout
  // that hid the view has answered.
  EXPECT_LT(at("hide sent"), at("hidden")) << seen;
  EXPECT_LT(at("hidden"), at("ready " + number)) << seen;
  EXPECT_LT(at("ready " + number), at("shot over " + number)) << seen;
  EXPECT_TRUE(seen["activity"].get<bool>()) << seen;
  // The view comes back afterwards.
  EXPECT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();

  // The picture is the page alone: every pixel is its colour.
  const std::string path = shot.out.substr(0, shot.out.find('\n'));
  const fs::path pixels = scratch_ / "shot.pixels";
  Program tool =
      start_program_at("/usr/bin/python3",
                       {std::string(NOLM_SOURCE_DIR) + "/tests/peers/png_tool.py", "pixels", path},
                       environment_with({}), pixels);
  ASSERT_EQ(tool.wait(std::chrono::seconds(120)), 0) << nolm::testing::read_file(pixels);
  const std::string text = nolm::testing::read_file(pixels);
  const std::size_t space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << text.substr(0, 200);
  std::size_t others = 0, total = 0;
  for (std::size_t i = space + 1; i + 8 <= text.size(); i += 8, ++total)
    if (text.compare(i, 8, "00c800ff") != 0) ++others;
  EXPECT_GT(total, 10000u) << text.substr(0, space);
  EXPECT_EQ(others, 0u) << text.substr(0, space);
}

TEST_F(BrowserPaneSession, ARecordingShowsItsNoticeAndTimeInPlaceOfTheLiveView) {
  start_session();
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  ASSERT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();

  const Ran on = agent_runs("record start");
  ASSERT_EQ(on.status, 0) << on.err << app_->stderr_text();
  ASSERT_TRUE(page_until(
      "document.querySelector('.bp-notice strong')?.textContent === 'Recording in progress'"))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  EXPECT_TRUE(page_until(
      "document.querySelector('.bp-notice').innerText.includes('Live view is paused until "
      "recording stops.')"));
  // The time counts from the start, in minutes and two-digit seconds.
  EXPECT_TRUE(
      page_until("/^0:0[1-9]$/.test(document.querySelector('.bp-rec-time')?.textContent ?? '')"))
      << tools_.evaluate("document.querySelector('.bp-rec-time')?.textContent");
  EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); })) << screen.windows();

  const Ran off = agent_runs("record stop");
  ASSERT_EQ(off.status, 0) << off.err << app_->stderr_text();
  EXPECT_TRUE(page_until("document.querySelector('.bp-notice') === null"));
  EXPECT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();
}

TEST_F(BrowserPaneSession, AStoppedServersPageReloadsByItselfOnceThePortIsBack) {
  start_session();
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  const double area = area_of(".bp-area");
  ASSERT_TRUE(eventually([&] { return screen.count(0, 200, 0) > area / 2; }));

  // The agent's server stops (it is the test's own descendant).
  const std::uint32_t pid = listener_of(port_);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return listener_of(port_) == 0; }));
  ASSERT_TRUE(click("button[aria-label='Reload']"));
  const std::string title = "Nothing is answering on localhost:" + std::to_string(port_);
  ASSERT_TRUE(page_until("document.querySelector('.bp-stopped-title')?.textContent === " +
                         json(title).dump()))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  EXPECT_TRUE(
      page_until("document.querySelector('.bp-stopped').innerText.includes('stopped just now')"));
  EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); })) << screen.windows();
  // The session's servers no longer list it (the poller's next read).
  ASSERT_TRUE(
      page_until("document.querySelector('.bp-stopped') !== null && "
                 "document.querySelector(" +
                 json(server_row_).dump() + ") === null"));

  // Started again: once the port is back among the session's servers, the
  // tab reloads by itself and shows the page.
  const json sent = send("http " + std::to_string(port_) + " 127.0.0.1", false);
  ASSERT_EQ(sent.value("ok", false), true) << sent;
  ASSERT_TRUE(
      page_until("document.querySelector('.bp-stopped') === null && "
                 "document.querySelector('.bp-area') !== null"))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  EXPECT_TRUE(eventually([&] { return screen.count(0, 200, 0) > area / 2; }))
      << screen.count(0, 200, 0) << " of " << area;
}

// What the page hears of the session's tabs, and whether its stopped page
// ever showed, even for one frame.
constexpr const char* kStoppedRecorder = R"js((async () => {
  const s = await window.__nolmShell;
  const seen = (window.__refused = { stopped: false, tabs: [] });
  s.event.connect((name, text) => {
    if (name === 'browser_tabs') seen.tabs = JSON.parse(text).tabs ?? [];
  });
  new MutationObserver(() => {
    if (document.querySelector('.bp-stopped')) seen.stopped = true;
  }).observe(document.body, { subtree: true, childList: true });
  return true;
})())js";

TEST_F(BrowserPaneSession, ARefusedConnectionShowsTheStoppedPageOnlyForALocalAddress) {
  // The window runs with a hosts file of the test's own, in which a public
  // name points at this machine: its connection is refused without any
  // lookup leaving the machine.
  const std::string host = "shop.example.com";
  const fs::path hosts = scratch_ / "hosts";
  nolm::testing::write_file(hosts,
                            nolm::testing::read_file("/etc/hosts") + "\n127.0.0.1 " + host + "\n");
  const fs::path wrapper = scratch_ / "with-hosts";
  nolm::testing::write_file(wrapper, "#!/bin/sh\nexec unshare -m sh -c 'mount --bind " +
                                         hosts.string() + " /etc/hosts && exec \"$0\"' " +
                                         nolm::testing::program_path("nolm-app") + "\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);
  app_program_ = wrapper.string();
  start_session();
  if (HasFatalFailure()) return;
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  ASSERT_TRUE(eventually([&] { return !screen.chromium_on_screen().empty(); })) << screen.windows();
  ASSERT_EQ(tools_.evaluate(kStoppedRecorder), json(true));

  // The same refusal each time, from a port nothing listens on; only the
  // local address is this page's to explain. Held bound, so that no other
  // test's server can take the port meanwhile.
  const nolm::testing::RefusingPort held;
  const std::string quiet = std::to_string(held.port());
  struct Case {
    std::string typed, opened;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"http://" + host + ":" + quiet, "http://" + host + ":" + quiet, false},
      {host + ":" + quiet, "https://" + host + ":" + quiet, false},
      {"localhost:" + quiet, "http://localhost:" + quiet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(type_address(c.typed));
    // The page has heard the failed load of that address.
    ASSERT_TRUE(
        page_until("window.__refused.tabs.some((t) => t.active && t.url.replace(/\\/$/, '') === " +
                   json(c.opened).dump() +
                   " && !t.loading && (t.error ?? '').endsWith('ERR_CONNECTION_REFUSED'))"))
        << tools_.evaluate("window.__refused.tabs");
    // Chromium's error page lends the tab no icon of the page before it.
    EXPECT_TRUE(page_until("window.__refused.tabs.find((t) => t.active)?.favicon === ''"))
        << tools_.evaluate("window.__refused.tabs");
    if (c.stopped) {
      EXPECT_TRUE(page_until("document.querySelector('.bp-stopped-title')?.textContent === " +
                             json("Nothing is answering on localhost:" + quiet).dump()));
      EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); }))
          << screen.windows();
      continue;
    }
    // Two frames after it the pane still holds the live view, which shows
    // the browser's own error page; the stopped page never came.
    ASSERT_EQ(tools_.evaluate("new Promise((r) => requestAnimationFrame(() => "
                              "requestAnimationFrame(() => r(true))))"),
              json(true));
    EXPECT_EQ(tools_.evaluate("window.__refused.stopped"), json(false))
        << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
    EXPECT_EQ(tools_.evaluate("document.querySelector('.bp-area') !== null"), json(true));
    EXPECT_FALSE(screen.chromium_on_screen().empty()) << screen.windows();
  }
}

// Drags a tab of the strip over the content area and drops it at that
// fraction of its width, as the pointer would.
constexpr const char* kDropTab = R"js(((tab, fraction) => new Promise((done) => {
  const from = document.querySelector(`.tab[data-tab="${tab}"]`);
  const area = document.querySelector('.split-area');
  if (!from || !area) return done(false);
  const data = new DataTransfer();
  const r = area.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, dataTransfer: data,
               clientX: r.left + r.width * fraction, clientY: r.top + r.height / 2 };
  from.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: data }));
  area.dispatchEvent(new DragEvent('dragenter', at));
  area.dispatchEvent(new DragEvent('dragover', at));
  // The drop offer is drawn before the drop, as between a user's moves.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    area.dispatchEvent(new DragEvent('dragover', at));
    requestAnimationFrame(() => {
      area.dispatchEvent(new DragEvent('drop', at));
      from.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: data }));
      done(true);
    });
  }));
})))js";

TEST_F(BrowserPaneSession, PagesSplitSideBySideShowTheirOwnTabsAndComeBackAfterASessionSwitch) {
  start_session();
  if (HasFatalFailure()) return;
  // A second page of its own colour beside the server's green one.
  nolm::testing::write_file(
      repo_ / "blue.html",
      "<!doctype html><style>html,body{margin:0;height:100%;background:rgb(0,0,220)}</style>\n");
  // Another session to switch to.
  const std::string first = id_, other = "0190f0b0-0000-7000-8000-00000000b202";
  ASSERT_EQ(send_to(other, "say hello", true).value("ok", false), true);
  ASSERT_TRUE(page_until("document.querySelector(" +
                         json(".sb-row[data-session=\"" + other + "\"]").dump() + ") !== null"));

  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  open_row();
  const std::string green = front_tab();
  ASSERT_TRUE(click("button[aria-label='Add a tab']"));
  ASSERT_TRUE(page_until(
      "[...document.querySelectorAll('[role=menuitem]')].some((b) => b.textContent === 'Browser' "
      "&& (b.click(), true))"));
  ASSERT_TRUE(
      page_until("document.querySelector('.tab[aria-selected=true]')?.dataset.tab"
                 ".startsWith('blank:') && document.querySelector('.bp-input') !== null"));
  ASSERT_TRUE(type_address("localhost:" + std::to_string(port_) + "/blue.html"));
  ASSERT_TRUE(
      page_until("document.querySelector('.tab[aria-selected=true]')?.dataset.tab"
                 ".startsWith('page:') && document.querySelector('.bp-area') !== null"))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText");
  const std::string blue = front_tab();
  ASSERT_NE(blue, green);

  // The green page dropped on the left half: the two side by side, each
  // pinned to its own tab.
  ASSERT_EQ(tools_.evaluate(std::string(kDropTab) + "(" + json(green).dump() + ", 0.25)"),
            json(true));
  ASSERT_TRUE(
      page_until("document.querySelector('.tab[aria-selected=true]')?.dataset.tab"
                 ".startsWith('group:') && document.querySelectorAll('.bp-pane[data-pinned] "
                 ".bp-area').length === 2"))
      << tools_.evaluate("document.querySelector('.tab-strip')?.innerText");
  const std::string group = front_tab();

  // Each pane's area on the page, left to right, as [width, height].
  auto areas = [&] {
    return tools_.evaluate(
        "[...document.querySelectorAll('.bp-pane[data-pinned] .bp-area')].map((e) => "
        "e.getBoundingClientRect()).sort((a, b) => a.left - b.left).map((r) => "
        "[Math.round(r.width), Math.round(r.height)])");
  };
  auto near = [](unsigned long p, unsigned long want) {
    for (int shift : {0, 8, 16}) {
      const long a = (p >> shift) & 0xff, b = (want >> shift) & 0xff;
      if (std::abs(a - b) > 24) return false;
    }
    return true;
  };
  // Two Chromium windows at the panes' sizes, green on the left and blue
  // on the right.
  auto side_by_side = [&](std::string& why) {
    auto shown = screen.chromium_on_screen();
    const json sizes = areas();
    std::ostringstream out;
    out << screen.windows() << "areas " << sizes.dump();
    why = out.str();
    if (shown.size() != 2 || !sizes.is_array() || sizes.size() != 2) return false;
    std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.x < b.x; });
    for (std::size_t i = 0; i < 2; ++i) {
      if (std::abs(shown[i].width - sizes[i][0].get<int>()) > 1 ||
          std::abs(shown[i].height - sizes[i][1].get<int>()) > 1)
        return false;
    }
    if (shown[0].x + shown[0].width > shown[1].x) return false;
    auto centre = [&](const Placed& p) {
      return screen.pixel(p.x + p.width / 2, p.y + p.height / 2);
    };
    return near(centre(shown[0]), 0x00c800) && near(centre(shown[1]), 0x0000dc);
  };
  std::string why;
  EXPECT_TRUE(eventually([&] { return side_by_side(why); })) << why;

  // Another session in front: neither page stays on the screen.
  ASSERT_TRUE(click(".sb-row[data-session=\"" + other + "\"]"));
  ASSERT_TRUE(page_until("document.querySelector('.bp-pane') === null"));
  EXPECT_TRUE(eventually([&] { return screen.chromium_on_screen().empty(); })) << screen.windows();

  // Back again: the strip still has the group in front, and both pages
  // return to their panes.
  ASSERT_TRUE(click(".sb-row[data-session=\"" + first + "\"]"));
  ASSERT_TRUE(
      page_until("document.querySelectorAll('.bp-pane[data-pinned] .bp-area').length === 2"))
      << tools_.evaluate("document.querySelector('.tab-strip')?.innerText");
  EXPECT_EQ(front_tab(), group);
  EXPECT_TRUE(eventually([&] { return side_by_side(why); })) << why;
}

// nolm-serve shares through the fake relay.
class BrowserPaneShare : public BrowserPaneSession {
 protected:
  void SetUp() override {
    relay_.emplace(scratch_.path() / "fake-relay");
    ASSERT_NE(relay_->bridge, 0) << relay_->output();
    serve_env_ = {{"NOLM_RELAY", relay_->url()}, {"SSL_CERT_FILE", relay_->ca().string()}};
    BrowserPaneSession::SetUp();
  }
  void TearDown() override {
    BrowserPaneSession::TearDown();
    relay_.reset();
  }
  std::optional<relay::e2e::FakeRelay> relay_;
};

TEST_F(BrowserPaneShare, GetShareableLinkSetsUpTheTunnelAndShowsTheLinkToCopyAndStop) {
  start_session();
  // Every text the row shows while the link is made.
  ASSERT_EQ(tools_.evaluate("(() => { window.__texts = []; const row = document.querySelector(" +
                            json(server_row_).dump() +
                            "); new MutationObserver(() => window.__texts.push(row.innerText))"
                            ".observe(row, { subtree: true, childList: true, characterData: true "
                            "}); return true; })()"),
            json(true));
  auto press = [&](const std::string& label) {
    return page_until("[...document.querySelectorAll(" + json(server_row_ + " button").dump() +
                      ")].some((b) => b.textContent === " + json(label).dump() +
                      " && (b.click(), true))");
  };
  ASSERT_TRUE(press("Get shareable link"));
  ASSERT_TRUE(
      page_until("document.querySelector(" + json(server_row_ + " .bp-link").dump() + ") !== null"))
      << tools_.evaluate("window.__texts") << relay_->output();
  EXPECT_TRUE(page_until("window.__texts.some((t) => t.includes('Setting up tunnel…'))"))
      << tools_.evaluate("window.__texts");

  // The link the server keeps; the row shows its host.
  const json listed = invoke("list_local_servers", {{"sessionId", id_}});
  std::string link;
  for (const json& server : listed.value("value", json::array()))
    if (server.value("port", 0) == port_ && server.contains("share") && server["share"].is_string())
      link = server["share"];
  ASSERT_TRUE(link.starts_with("https://")) << listed;
  const std::string host = link.substr(8, link.find('/', 8) - 8);
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + json(server_row_ + " .bp-link").dump() +
                            ").textContent"),
            json(host));
  ASSERT_TRUE(press("Copy link"));
  EXPECT_TRUE(page_until("[...document.querySelectorAll(" + json(server_row_ + " button").dump() +
                         ")].some((b) => b.textContent === 'Copy link' && b.title === 'Copied')"));

  ASSERT_TRUE(press("Stop sharing"));
  EXPECT_TRUE(page_until("[...document.querySelectorAll(" + json(server_row_ + " button").dump() +
                         ")].some((b) => b.textContent === 'Get shareable link')"));
  EXPECT_TRUE(eventually([&] {
    for (const json& server :
         invoke("list_local_servers", {{"sessionId", id_}}).value("value", json::array()))
      if (server.value("port", 0) == port_)
        return !server.contains("share") || server["share"].is_null();
    return false;
  }));
}

// The installed Chromium's version, as it prints it.
std::string installed_chromium_version(const fs::path& scratch) {
  const fs::path out = scratch / "chromium.version";
  Program p =
      start_program_at("/usr/lib/chromium/chromium", {"--version"}, environment_with({}), out);
  if (p.wait(std::chrono::seconds(60)) != 0) return "";
  std::smatch m;
  const std::string text = nolm::testing::read_file(out);
  return std::regex_search(text, m, std::regex(R"(Chromium ([0-9.]+))")) ? m[1].str() : "";
}

// The frameless window's resize border, 4 pixels round the page, is drawn
// in the page's own background, dark with a dark page, never the toolkit's
// default white.
TEST_F(BrowserPaneWindow, TheResizeBorderIsDrawnInThePagesBackground) {
  open_window();
  // The system's dark mode, which the page follows by default.
  ASSERT_FALSE(tools_
                   .send("Emulation.setEmulatedMedia",
                         {{"features",
                           json::array({{{"name", "prefers-color-scheme"}, {"value", "dark"}}})}})
                   .contains("error"));
  ASSERT_TRUE(page_until("document.documentElement.getAttribute('data-mode') === 'dark'"));
  const json bg = tools_.evaluate(
      "(() => { const c = getComputedStyle(document.body).backgroundColor.match(/\\d+/g);"
      " return (+c[0] << 16) | (+c[1] << 8) | +c[2]; })()");
  ASSERT_TRUE(bg.is_number()) << bg;
  RootScreen screen(display_);
  ASSERT_TRUE(screen.open());
  std::optional<Placed> window;
  ASSERT_TRUE(eventually([&] { return (window = screen.app_window()).has_value(); }))
      << screen.windows();
  const int mid_x = window->x + window->width / 2, mid_y = window->y + window->height / 2;
  const std::pair<int, int> border[] = {{window->x + 1, mid_y},
                                        {window->x + window->width - 2, mid_y},
                                        {mid_x, window->y + window->height - 2}};
  for (const auto& [x, y] : border) {
    EXPECT_TRUE(eventually([&] { return screen.pixel(x, y) == bg.get<unsigned long>(); }))
        << x << "," << y << ": " << std::hex << screen.pixel(x, y) << " for "
        << bg.get<unsigned long>();
  }
}

TEST_F(BrowserPaneWindow, TheRuntimeIsTheInstalledChromiumWithItsOwnVersion) {
  const std::string version = installed_chromium_version(scratch_.path());
  ASSERT_FALSE(version.empty());
  open_window();
  const json status = shell_call("chromium_status", json::object());
  ASSERT_EQ(status.value("ok", false), true) << status;
  EXPECT_EQ(status["value"].value("state", ""), "ready") << status;
  EXPECT_EQ(status["value"].value("version", ""), version) << status;
  // The settings' Browser row says the same, with the folder's size.
  const json row = browser_setting();
  ASSERT_TRUE(row.is_object()) << tools_.evaluate("document.body.innerText");
  const std::string description = row.value("description", "");
  EXPECT_TRUE(description.starts_with("Chromium " + version + ", ")) << row;
  EXPECT_TRUE(description.ends_with(" on disk.")) << row;
  EXPECT_EQ(row["control"], "Remove") << row;
}

TEST_F(BrowserPaneSession, WithoutChromiumTheBrowserTabAndSettingsSayHowToInstallIt) {
  // The window runs where /usr/lib/chromium is an empty folder.
  const fs::path wrapper = scratch_ / "without-chromium";
  nolm::testing::write_file(wrapper,
                            "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs none "
                            "/usr/lib/chromium && exec \"$0\"' " +
                                nolm::testing::program_path("nolm-app") + "\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);
  app_program_ = wrapper.string();
  open_session("say hello", "hello");
  if (HasFatalFailure()) return;
  const std::string absent =
      "Chromium isn't installed, so the browser is off. Install it with `sudo apt install "
      "chromium`.";
  ASSERT_TRUE(
      page_until("document.querySelector('.bp-card[data-runtime=absent] p')?.textContent "
                 "=== " +
                 json(absent).dump()))
      << tools_.evaluate("document.querySelector('.bp-pane')?.innerText") << app_->stderr_text();
  // "Check again" asks for a fresh check, which still finds none.
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.bp-card button')].some((b) => "
                 "b.textContent === 'Check again' && (b.click(), true))"));
  const json status = shell_call("chromium_status", json::object());
  EXPECT_EQ(status["value"], json({{"state", "absent"}})) << status;
  EXPECT_TRUE(
      page_until("document.querySelector('.bp-card[data-runtime=absent]') !== null && "
                 "document.querySelector('.bp-error') === null"));
  const json row = browser_setting();
  ASSERT_TRUE(row.is_object()) << tools_.evaluate("document.body.innerText");
  EXPECT_EQ(row["description"], absent) << row;
  EXPECT_EQ(row["control"], "Check again") << row;
}

}  // namespace
}  // namespace nolm::desktop
