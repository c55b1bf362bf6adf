// nolm-app's window under Xvfb against a nolm-serve of the test's own, its
// page driven over the DevTools port that only tests set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "shared/login_item.h"
#include "shared/process_alive.h"

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "https_fixture.h"
#include "support/eventually.h"
#include "support/fake_account_site.h"
#include "support/fake_model_api.h"
#include "support/git_repo.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/ssh_bed.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"
#include "support/xvfb.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::programs_on;
using nolm::testing::shell_call;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::start_program_at;
using nolm::testing::TempDir;

// Windows and pages under Xvfb: a minute at most, looked at every 100 ms.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return nolm::testing::eventually(std::forward<F>(done), limit, std::chrono::milliseconds(100));
}

// An xdg-open in `bin` that adds its arguments as a line to `record`, the
// whole file renamed into place: a reader that sees the file sees the line.
void recording_xdg_open(const fs::path& bin, const fs::path& record) {
  fs::create_directories(bin);
  const std::string part = record.string() + ".part";
  nolm::testing::write_file(bin / "xdg-open", "#!/bin/sh\n{ cat '" + record.string() +
                                                  "' 2>/dev/null; echo \"$@\"; } > '" + part +
                                                  "' && mv '" + part + "' '" + record.string() +
                                                  "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

// The processes run with "--serve" on the data directory `home` (by their
// environment), whichever program started them.
std::vector<pid_t> servers_on(const fs::path& home) {
  std::vector<pid_t> out;
  const std::string wanted = "NOLM_HOME=" + home.string();
  auto has = [](const std::string& nul_list, const std::string& item, bool skip_first) {
    for (size_t at = 0, n = 0; at < nul_list.size(); ++n) {
      const size_t end = std::min(nul_list.find('\0', at), nul_list.size());
      if (!(skip_first && n == 0) && nul_list.compare(at, end - at, item) == 0) return true;
      at = end + 1;
    }
    return false;
  };
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read (the overlay going with the
    // window) fails the read; it is no server.
    try {
      if (has(slurp(entry.path() / "cmdline"), "--serve", true) &&
          has(slurp(entry.path() / "environ"), wanted, false))
        out.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The third line of "serve-port", once a server wrote one.
std::optional<pid_t> serve_port_pid(const fs::path& data) {
  std::smatch m;
  const std::string text = slurp(data / "serve-port");
  if (!std::regex_match(text, m, std::regex("[0-9]+\n[^\n]*\n([0-9]+)\n"))) return std::nullopt;
  return std::stoi(m[1].str());
}

class DesktopWindow : public ::testing::Test {
 protected:
  // The window's own server outlives it by design; the test's ends here.
  void TearDown() override {
    app_.reset();
    for (pid_t pid : servers_on(data_)) ::kill(pid, SIGKILL);
  }

  // Whether the test runs the server the window links to (else the window
  // starts its own).
  virtual bool test_server() const { return true; }
  // Every server a test starts is on a private_app_home: the window opens
  // the first bot of any machine whose list comes in first.
  void SetUp() override {
    fs::create_directories(user_home_);
    nolm::testing::private_app_home(data_);
    xvfb_.emplace(scratch_.path());
    display_ = xvfb_->display();
    ASSERT_FALSE(display_.empty()) << xvfb_->output();
    if (!test_server()) return;
    server_.emplace(
        start_program("nolm-serve", {}, environment_with(server_env()), scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
  }

  // The test server's environment.
  virtual std::map<std::string, std::optional<std::string>> server_env() const {
    return base_env();
  }

  std::map<std::string, std::optional<std::string>> base_env() const {
    return nolm::testing::app_env(data_, user_home_);
  }

  // Waits for a page expression to be true.
  bool page_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return tools_.evaluate(expression) == json(true); }, limit);
  }

  void past_the_gate() {
    const auto past = nolm::testing::past_first_run(tools_);
    ASSERT_TRUE(past) << past.error();
  }

  // A dispatcher command through the page's shell, as the page sends one.
  json invoke(const std::string& cmd, const json& args) {
    return tools_.evaluate(
        shell_call("server_invoke", {{"server", "local"}, {"cmd", cmd}, {"args", args}}));
  }

  // Console errors and uncaught exceptions the page reported so far.
  std::vector<std::string> console_errors() const {
    std::vector<std::string> out;
    for (const auto& e : tools_.events()) {
      const std::string method = e.value("method", "");
      // A shell answer that reached a page the test loaded again after the
      // call: the web channel of the new page has no callback for it.
      if (method == "Runtime.exceptionThrown" &&
          e["params"].dump().find("execCallbacks[message.id] is not a function") !=
              std::string::npos)
        continue;
      if (method == "Runtime.exceptionThrown") out.push_back(e["params"].dump());
      if (method == "Runtime.consoleAPICalled" && e["params"].value("type", "") == "error")
        out.push_back(e["params"]["args"].dump());
    }
    return out;
  }

  // Enter pressed and let go, as the keyboard sends it.
  void press_enter() {
    for (const char* type : {"keyDown", "keyUp"}) {
      json key = {{"type", type},
                  {"key", "Enter"},
                  {"code", "Enter"},
                  {"windowsVirtualKeyCode", 13},
                  {"nativeVirtualKeyCode", 13}};
      if (std::string(type) == "keyDown") key["text"] = "\r";
      ASSERT_FALSE(tools_.send("Input.dispatchKeyEvent", key).contains("error"));
    }
  }

  // Every event the shell hands the page, as it came, into window.__seen.
  void record_events() {
    ASSERT_EQ(
        tools_.evaluate("(async () => { const s = await window.__nolmShell; window.__seen = [];"
                        " s.event.connect((n, p) => window.__seen.push([n, JSON.parse(p)]));"
                        " return true; })()"),
        json(true));
  }

  // The onboarding covers the page, which is inert beneath it, so a test
  // that drives the page starts past it unless it tests the first run.
  virtual bool past_first_run_on_open() const { return true; }

  void open_window(std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = base_env();
    for (auto& [k, v] : extra) env[k] = v;
    const auto opened = nolm::testing::open_app_window(
        app_, tools_, {.env = env, .display = display_, .scratch = scratch_.path()});
    ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
    // A profile past it already is not loaded again: a held message comes
    // back into its composer on the first load only.
    const json marked = tools_.evaluate(
        "localStorage.getItem('nolm.onboarded') !== null && "
        "localStorage.getItem('nolm.signInSkipped') !== null");
    if (past_first_run_on_open() && marked != json(true)) {
      ASSERT_NO_FATAL_FAILURE(past_the_gate());
    }
  }

  TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  std::string display_;
  nolm::testing::DevTools tools_{nolm::testing::free_loopback_port()};
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::optional<Program> server_;
  std::optional<Program> app_;
};

// Another program listening on the port the test chose, as another test's
// window can: the window opens on a port of its own, and the page driven is
// this window's.
TEST_F(DesktopWindow, OpensOnAnotherDevToolsPortWhenItsOwnWasTaken) {
  const std::uint16_t taken = tools_.port();
  const int other = nolm::testing::listen_on_loopback(taken);
  ASSERT_GE(other, 0);
  open_window();
  ::close(other);
  EXPECT_NE(tools_.port(), taken);
  EXPECT_EQ(tools_.evaluate("document.title"), json("Nolm"));
}

// A window that ends before it opens is named as such, and a test that goes
// on past that failure gets errors from the page it never reached.
TEST(DesktopWindowStart, AWindowThatEndsAtStartIsNamedAndLeavesNoPageToDrive) {
  TempDir scratch;
  nolm::testing::DevTools tools{nolm::testing::free_loopback_port()};
  std::optional<Program> app;
  const auto opened = nolm::testing::open_app_window(
      app, tools, {.display = ":0", .scratch = scratch.path(), .program = "/bin/false"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the window ended before it opened its DevTools port 127.0.0.1:" +
                                std::to_string(tools.port()));
  EXPECT_EQ(tools.evaluate("1 + 1"), json({{"error", "not attached to a page"}}));
}

TEST_F(DesktopWindow, ShowsTheNewTaskPageAndReachesTheServerThroughTheShell) {
  // Dictation recordings of more than a week ago go at the start; newer stay.
  fs::create_directories(data_ / "recordings");
  const auto old_recording = data_ / "recordings" / "old.wav";
  const auto new_recording = data_ / "recordings" / "new.wav";
  nolm::testing::write_file(old_recording, "RIFF");
  nolm::testing::write_file(new_recording, "RIFF");
  fs::last_write_time(old_recording, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  open_window();
  EXPECT_EQ(tools_.evaluate("document.title"), json("Nolm"));
  EXPECT_EQ(
      tools_.evaluate("document.body.innerText.includes('the desktop shell is not available')"),
      json(false));
  EXPECT_EQ(tools_.evaluate("[window.innerWidth + 8, window.innerHeight + 8]"), json({1200, 800}));
  // Only tests open the port, and the program says what it means.
  EXPECT_NE(app_->stderr_text().find(
                "[desktop] remote debugging on 127.0.0.1:" + std::to_string(tools_.port()) +
                ": anyone on this machine can drive this window"),
            std::string::npos);

  struct Case {
    std::string name;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"server_invoke",
       {{"server", "local"}, {"cmd", "list_projects"}, {"args", json::object()}},
       {{"ok", true}, {"value", json::array()}}},
      {"server_invoke",
       {{"server", "x"}, {"cmd", "list_projects"}, {"args", nullptr}},
       {{"ok", false}, {"value", "no server named x"}}},
      {"server_invoke",
       {{"server", "local"}, {"cmd", "no_such_thing"}, {"args", nullptr}},
       {{"ok", false}, {"value", "unknown command no_such_thing"}}},
      {"nope_not_here",
       json::object(),
       {{"ok", false}, {"value", "Command nope_not_here not found"}}},
      {"local_server", json::object(), {{"ok", true}, {"value", "connected"}}},
  };
  for (const auto& c : cases) {
    json got = tools_.evaluate(shell_call(c.name, c.args));
    if (c.name == "local_server" && got.value("ok", false)) got["value"] = got["value"]["status"];
    EXPECT_EQ(got, c.expected) << c.name << " " << c.args.dump();
  }
  // The folders the page reads attached and recorded files from are there
  // from the start, private.
  for (const char* sub : {"attachments", "browser/recordings"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_ / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(old_recording); }));
  EXPECT_TRUE(fs::exists(new_recording));

  // The window's own process holds the crash report open, not only its server.
  bool hooked = false;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(app_->pid()) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds, ec)) {
    std::error_code same;
    if (fs::equivalent(fd.path(), data_ / "panics.log", same)) hooked = true;
  }
  EXPECT_TRUE(hooked) << "no descriptor of " << (data_ / "panics.log") << " in " << fds;
}

// The middle window control says what a press does: "Restore" while the
// window is maximised, read again after its own press and on every resize
// (a window manager's maximise comes as one). A zoom step tells the page's
// measured layouts by a resize of the page's own once the view took it.
TEST_F(
    DesktopWindow,
    TheWindowControlsKeepTheirRoomAndMaximiseReadsRestoreWhileMaximisedAndAZoomStepSendsAResize) {
  open_window();
  const std::string button = json(".window-controls button:nth-child(2)").dump();
  const auto label_is = [&](const std::string& label) {
    return page_until("document.querySelector(" + button +
                      ")?.getAttribute('aria-label') === " + json(label).dump());
  };
  const auto label = [&] {
    return tools_.evaluate("document.querySelector(" + button + ")?.getAttribute('aria-label')");
  };
  ASSERT_TRUE(label_is("Maximize")) << label();
  // The trailing 6.75 rem of the title strip is kept for the three controls.
  EXPECT_EQ(tools_.evaluate(
                "(() => { const c = document.querySelector('.window-controls');"
                " const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);"
                " const strip = c.closest('.title-strip').getBoundingClientRect();"
                " const box = c.getBoundingClientRect();"
                " return [box.width / rem, c.children.length,"
                " strip.right - parseFloat(getComputedStyle(c.parentElement).paddingRight) - "
                "box.right]; })()"),
            json({6.75, 3, 0}));
  for (const char* after : {"Restore", "Maximize"}) {
    ASSERT_EQ(tools_.evaluate("document.querySelector(" + button + ").click(); true"), json(true));
    EXPECT_TRUE(label_is(after)) << label();
  }
  // Maximised by another hand: the next resize shows it.
  ASSERT_EQ(tools_.evaluate("(async () => { (await window.__nolmShell).toggleMaximize(); "
                            "window.dispatchEvent(new Event('resize')); return true; })()"),
            json(true));
  EXPECT_TRUE(label_is("Restore")) << label();

  ASSERT_EQ(tools_.evaluate("window.__resizes = 0; window.addEventListener('resize', (e) => {"
                            " if (!e.isTrusted) window.__resizes++; }); true"),
            json(true));
  for (const char* type : {"keyDown", "keyUp"}) {
    const json key = {{"type", type},
                      {"key", "="},
                      {"code", "Equal"},
                      {"modifiers", 2},
                      {"windowsVirtualKeyCode", 187}};
    ASSERT_FALSE(tools_.send("Input.dispatchKeyEvent", key).contains("error"));
  }
  EXPECT_TRUE(
      page_until("Math.abs(window.devicePixelRatio - 1.15) < 0.001 && window.__resizes === 1"))
      << tools_.evaluate("[window.devicePixelRatio, window.__resizes]");
}

TEST_F(DesktopWindow, TheWindowsOwnEventsReachTheAnalyticsService) {
  nolm::peers::HttpsFixture site(scratch_.path());
  site.answer("POST", "/i/v0/e/", {.status = 200, .body = "{\"status\":1}"});
  fs::create_directories(scratch_ / "nogh");
  open_window(
      {{"NOLM_NO_ANALYTICS", std::nullopt},
       {"NOLM_ANALYTICS_URL", site.url()},
       {"NOLM_ANALYTICS_KEY", "test-key"},
       {"SSL_CERT_FILE", site.certificate().string()},
       {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh:" + *base_env().at("PATH")},
       {"FAKE_GH_STARRED", (scratch_ / "starred").string()}});
  auto sent = [&](const std::string& event, const json& properties) {
    for (const auto& seen : site.requests()) {
      const json body = json::parse(seen.body, nullptr, false);
      if (!body.is_object() || body.value("event", "") != event) continue;
      const json own = body.value("properties", json::object());
      bool all = own.is_object();
      for (const auto& [k, v] : properties.items()) all = all && own.value(k, json()) == v;
      if (all) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    return sent("app_started", {{"source", "app"}});
  })) << site.request_count()
      << "\n"
      << app_->stderr_text();
  // Starring through the prompt's command sends its event for real.
  EXPECT_EQ(tools_.evaluate(shell_call("star_nolm", json::object())),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(fs::exists(scratch_ / "starred"));
  EXPECT_TRUE(eventually([&] {
    return sent("feature_used", {{"feature", "github_starred"}});
  })) << app_->stderr_text();
}

TEST_F(DesktopWindow, EveryLaterViewsChunkLoadsInTheWindowsEngine) {
  // The chunks the build split off, each fetched the first time its view
  // opens: the engine (Chromium 102) must run every one without an error.
  const fs::path build =
      fs::path(nolm::testing::program_path("nolm-app")).parent_path().parent_path();
  const json chunks = json::parse(slurp(build / "web" / "chunks.json"));
  std::vector<std::string> later;
  for (const auto& chunk : chunks) {
    if (chunk.value("dynamicEntry", false)) later.push_back(chunk["file"].get<std::string>());
  }
  ASSERT_GE(later.size(), 5u) << chunks.dump().substr(0, 2000);
  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  for (const auto& file : later) {
    EXPECT_EQ(
        tools_.evaluate("import(" + json(file).dump() + ").then(() => 'loaded', (e) => String(e))"),
        json("loaded"))
        << file;
  }
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The page reads its own files with fetch(), as it does in a browser: the
// file icons' list, and the first run's music, which plays with no click.
TEST_F(DesktopWindow, ThePageFetchesItsOwnFilesAndItsMusicPlaysUnasked) {
  const fs::path dist =
      fs::path(nolm::testing::program_path("nolm-app")).parent_path().parent_path() / "web" /
      "dist";
  std::string music;
  for (const auto& entry : fs::directory_iterator(dist / "assets")) {
    const std::string name = entry.path().filename();
    if (name.starts_with("music-") && name.ends_with(".wav")) music = name;
  }
  ASSERT_FALSE(music.empty());
  open_window();
  const json icons =
      tools_.evaluate("fetch('/file-icons/manifest.json').then((r) => r.json(), (e) => String(e))");
  EXPECT_TRUE(icons == json::parse(slurp(dist / "file-icons" / "manifest.json")))
      << icons.dump().substr(0, 300);
  EXPECT_EQ(tools_.evaluate("(async () => { const r = await fetch('/assets/" + music +
                            "'); const bytes = await r.arrayBuffer();"
                            " const context = new AudioContext();"
                            " const decoded = await context.decodeAudioData(bytes.slice(0));"
                            " return {status: r.status, bytes: bytes.byteLength,"
                            " state: context.state, sounds: decoded.duration > 0}; })()"
                            ".catch((e) => String(e))"),
            json({{"status", 200},
                  {"bytes", fs::file_size(dist / "assets" / music)},
                  {"state", "running"},
                  {"sounds", true}}));
  const std::vector<std::pair<std::string, json>> cases = {
      {"fetch('/no-such-file').then((r) => r.status, (e) => e.name)", "TypeError"},
      {"fetch(new Request('nolm-app://app/index.html', {method: 'HEAD'}))"
       ".then(async (r) => [r.status, r.headers.get('content-type'), (await r.text()).length])",
       json::array({200, "text/html", 0})},
      {"(() => { const stop = new AbortController();"
       " const read = fetch('/index.html', {signal: stop.signal}).then(() => 'read', (e) => "
       "e.name);"
       " stop.abort(); return read; })()",
       "AbortError"},
  };
  for (const auto& [expression, answer] : cases)
    EXPECT_EQ(tools_.evaluate(expression), answer) << expression;
}

TEST_F(DesktopWindow, AssetSchemeReadsOnlyInsideItsScope) {
  // A 2x3 picture, inside the attachments, outside them, and linked in.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x08\x06\x00\x00\x00\xb9\xea\xde\x81\x00\x00\x00\x12\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
      "\xc0\xf0\x1f\x0c\x81\x34\x18\x00\x5d\xfe\x08\xf8\x8f\x61\x4a\x54\x00\x00\x00\x00\x49\x45\x4e"
      "\x44\xae\x42\x60\x82",
      74);
  fs::create_directories(data_ / "attachments");
  nolm::testing::write_file(data_ / "attachments" / "a b.png", png);
  nolm::testing::write_file(scratch_ / "outside.png", png);
  fs::create_symlink(scratch_ / "outside.png", data_ / "attachments" / "link.png");
  open_window();
  // The page shows such files; it never fetches them.
  auto load = [&](const fs::path& path) {
    std::string encoded;
    for (char c : path.string()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    return tools_.evaluate(
        "new Promise((resolve) => { const i = new Image(); i.onload = () => resolve(i.naturalWidth "
        "+"
        " 'x' + i.naturalHeight); i.onerror = () => resolve('refused'); i.src = " +
        json("nolm-asset://localhost" + encoded).dump() + "; })");
  };
  EXPECT_EQ(load(data_ / "attachments" / "a b.png"), json("2x3"));
  EXPECT_EQ(load(data_ / "attachments" / "link.png"), json("refused"));
  EXPECT_EQ(load(scratch_ / "outside.png"), json("refused"));
  EXPECT_EQ(load(data_ / "serve-token"), json("refused"));
  // A session's recordings folder, made after the start, is read too.
  fs::create_directories(data_ / "browser" / "recordings" / "s1");
  nolm::testing::write_file(data_ / "browser" / "recordings" / "s1" / "shot.png", png);
  EXPECT_EQ(load(data_ / "browser" / "recordings" / "s1" / "shot.png"), json("2x3"));
  // Never as the page itself.
  tools_.evaluate(
      "location.href = " +
      json("nolm-asset://localhost" + (data_ / "attachments" / "a b.png").string()).dump() +
      "; true");
  // The refusal is logged; only then is the page looked at again.
  EXPECT_TRUE(app_->wait_for_output("[desktop] refused to show a nolm-asset address in the window",
                                    std::chrono::seconds(60)))
      << app_->stderr_text();
  EXPECT_EQ(tools_.evaluate("location.href"), json("nolm-app://app/"));
}

TEST_F(DesktopWindow, AnOutsideLinkGoesToXdgOpenAndTheViewStays) {
  // A recording xdg-open first on PATH.
  fs::path bin = scratch_ / "bin";
  recording_xdg_open(bin, scratch_ / "opened");
  open_window({{"PATH", bin.string() + ":" + *base_env().at("PATH")}});
  tools_.evaluate(
      "(() => { const a = document.createElement('a'); a.href = 'https://example.invalid/x';"
      " document.body.appendChild(a); a.click(); return true; })()");
  EXPECT_TRUE(
      eventually([&] { return fs::exists(scratch_ / "opened"); }, std::chrono::seconds(20)));
  EXPECT_EQ(slurp(scratch_ / "opened"), "https://example.invalid/x\n");
  EXPECT_EQ(tools_.evaluate("location.href"), json("nolm-app://app/"));
}

TEST_F(DesktopWindow, RunsASessionEndToEndThroughTheWindow) {
  nolm::testing::app_project(data_, scratch_ / "work" / "app");
  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  // Xvfb has no window manager to give the window focus; the page acts as
  // if it had it.
  ASSERT_FALSE(
      tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
  // Every event the shell hands the page, as it came.
  ASSERT_NO_FATAL_FAILURE(record_events());
  ASSERT_TRUE(
      page_until("document.querySelector('.composer .cmp-project button')?.textContent === 'app'"))
      << tools_.evaluate("document.querySelector('.composer')?.innerText");
  // The composer's focus border has its colour (its color-mix() computed at
  // build time: the engine has none).
  const std::string border =
      "getComputedStyle(document.querySelector('.composer .cmp-box')).borderTopColor";
  ASSERT_EQ(tools_.evaluate("document.activeElement?.blur(); true"), json(true));
  const json resting = tools_.evaluate(border);
  ASSERT_EQ(tools_.evaluate("document.querySelector('.composer .cmp-field').focus(); true"),
            json(true));
  EXPECT_NE(tools_.evaluate(border), resting)
      << tools_.evaluate("document.activeElement?.className") << " "
      << tools_.evaluate("document.querySelector('.composer .cmp-box').matches(':focus-within')");

  // Typed and sent with Enter, as a user does.
  const std::string task = "hello from the window";
  ASSERT_FALSE(tools_.send("Input.insertText", {{"text", task}}).contains("error"));
  ASSERT_NO_FATAL_FAILURE(press_enter());
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.tl-text, .tl-final')].some((e) => "
                 "e.textContent.includes('echo: " +
                 task + "'))"))
      << tools_.evaluate("document.body.innerText");
  const json id = tools_.evaluate(
      "document.querySelector('.session-page[data-selected]')?.getAttribute('data-selected')");
  ASSERT_TRUE(id.is_string()) << id;
  const std::string row = ".sb-row[data-session=\"" + id.get<std::string>() + "\"]";

  // The timeline as the window draws it.
  json shot = tools_.send("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot.contains("data")) << shot;
  EXPECT_GT(shot["data"].get<std::string>().size(), 1000u);

  // This machine's server's events reach the page through the shell, as
  // the local server's.
  const json seen = tools_.evaluate(
      "window.__seen.filter(([n, p]) => n === 'server_event' && p.server === 'local')"
      ".map(([, p]) => p.event)");
  for (const char* event : {"session_created", "session_status"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), json(event)), seen.end()) << event << seen;

  // Renamed, marked read and deleted through the window.
  EXPECT_EQ(invoke("rename_session", {{"sessionId", id}, {"title", "Renamed in the window"}})
                .value("ok", false),
            true);
  EXPECT_TRUE(page_until("document.querySelector(" + json(row).dump() +
                         ")?.textContent.includes('Renamed in the window') === true"));
  EXPECT_EQ(invoke("mark_session_read", {{"sessionId", id}, {"read", true}}).value("ok", false),
            true);
  EXPECT_EQ(invoke("delete_session", {{"sessionId", id}}).value("ok", false), true);
  EXPECT_TRUE(page_until("document.querySelector(" + json(row).dump() + ") === null"));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The page as drawn: its pixels as "rrggbbaa" each, row by row.
struct Picture {
  int width = 0, height = 0;
  std::string pixels;
  // The colour most pixels of a rectangle have (a row's background, a
  // border's line), or an empty text.
  std::string colour_in(int x, int y, int w, int h) const {
    std::map<std::string, int> counts;
    for (int row = std::max(y, 0); row < std::min(y + h, height); ++row)
      for (int col = std::max(x, 0); col < std::min(x + w, width); ++col)
        ++counts[pixels.substr((static_cast<std::size_t>(row) * width + col) * 8, 8)];
    std::string best;
    for (const auto& [colour, n] : counts)
      if (best.empty() || n > counts[best]) best = colour;
    return best;
  }
};

std::optional<Picture> take_picture(nolm::testing::DevTools& tools, const fs::path& scratch,
                                    const std::optional<fs::path>& keep) {
  const auto bytes = nolm::testing::screenshot_png(tools);
  if (!bytes) return std::nullopt;
  // The tool's output is appended to its file: one of its own each time.
  static int taken = 0;
  const std::string name = "page-" + std::to_string(++taken);
  const fs::path png = scratch / (name + ".png");
  nolm::testing::write_file(png, *bytes);
  if (keep) fs::copy_file(png, *keep, fs::copy_options::overwrite_existing);
  Program tool = start_program_at(
      "/usr/bin/python3",
      {std::string(NOLM_SOURCE_DIR) + "/tests/peers/png_tool.py", "pixels", png.string()},
      environment_with({}), scratch / (name + ".pixels"));
  if (tool.wait(std::chrono::seconds(120)) != 0) return std::nullopt;
  const std::string text = slurp(scratch / (name + ".pixels"));
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("^([0-9]+)x([0-9]+) "))) return std::nullopt;
  Picture picture{std::stoi(m[1].str()), std::stoi(m[2].str()), text.substr(m[0].length())};
  if (picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 8)
    return std::nullopt;
  return picture;
}

// The same colour within a step of rounding per channel.
bool same_colour(const std::string& a, const std::string& b) {
  if (a.size() != 8 || b.size() != 8) return false;
  for (int i = 0; i < 8; i += 2) {
    if (std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16)) >
        2)
      return false;
  }
  return true;
}

// The page as Debian's Chromium shows it in browser mode, on the test's own
// server: a headless Chromium of the test's own, DevTools on a port it chose.
class BrowserModePage {
 public:
  std::expected<void, std::string> open(const fs::path& scratch, const std::string& address) {
    const auto started =
        nolm::testing::open_headless_chromium(chromium_, tools_,
                                              {.profile = scratch / "browser-mode",
                                               .home = scratch,
                                               .err = scratch / "browser-mode.err"});
    if (!started) return std::unexpected("browser mode's " + started.error());
    tools_.send("Page.navigate", {{"url", address}});
    auto connected = [&] {
      return eventually([&] {
        return tools_.evaluate(
                   "document.readyState === 'complete' && "
                   "document.querySelector('.frame[data-connection=open]') !== null") == json(true);
      });
    };
    if (!connected())
      return std::unexpected("browser mode's page did not connect: " +
                             tools_.evaluate("document.body?.innerText").dump());
    // Past the first-run screens, as a user who went through them.
    tools_.evaluate(
        "localStorage.setItem('nolm.onboarded', JSON.stringify('1'));"
        " localStorage.setItem('nolm.signInSkipped', JSON.stringify('1'));"
        " location.reload(); true");
    if (!connected() ||
        tools_.evaluate("document.querySelector('.ob-layer') === null") != json(true))
      return std::unexpected("browser mode's page is not past its first-run screens: " +
                             tools_.evaluate("document.body?.innerText").dump());
    return {};
  }
  nolm::testing::DevTools& tools() { return tools_; }

 private:
  nolm::testing::DevTools tools_{0};
  std::optional<Program> chromium_;
};

// The window's engine draws a selected row and the focused composer in the
// colours a current Chromium draws them in browser mode (every color-mix()
// with a var() is computed at build time for it).
TEST_F(DesktopWindow, DrawsTheSelectedRowAndTheFocusedComposerInBrowserModesColours) {
  nolm::testing::app_project(data_, scratch_ / "work" / "app");
  open_window();
  ASSERT_NO_FATAL_FAILURE(past_the_gate());
  ASSERT_TRUE(page_until(
      "document.querySelector('.composer .cmp-project button')?.textContent === 'app' && "
      "document.querySelector('.ob-layer') === null"));
  ASSERT_EQ(tools_.evaluate("document.querySelector('.composer .cmp-field').focus(); true"),
            json(true));
  ASSERT_FALSE(tools_.send("Input.insertText", {{"text", "say colours"}}).contains("error"));
  ASSERT_NO_FATAL_FAILURE(press_enter());
  const std::string selected = ".sb-row[data-selected]";
  ASSERT_TRUE(page_until("document.querySelector('" + selected +
                         "') !== null && document.querySelector('.session-composer .cmp-field') "
                         "!== null"))
      << tools_.evaluate("document.body.innerText");

  std::string token = slurp(data_ / "serve-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const std::string port = std::to_string(*nolm::testing::announced_port(server_->stderr_text()));
  BrowserModePage browser;
  const auto opened =
      browser.open(scratch_.path(), "http://127.0.0.1:" + port + "/?token=" + token +
                                        "&server=ws://127.0.0.1:" + port);
  ASSERT_TRUE(opened) << opened.error();
  const std::string id =
      tools_.evaluate("document.querySelector('" + selected + "').getAttribute('data-session')")
          .get<std::string>();
  const std::string row = ".sb-row[data-session=\"" + id + "\"]";
  ASSERT_TRUE(eventually([&] {
    return browser.tools().evaluate("(() => { const r = document.querySelector(" +
                                    json(row).dump() + "); r?.click(); return !!r; })()") ==
           json(true);
  }));
  ASSERT_TRUE(eventually([&] {
    return browser.tools().evaluate("document.querySelector('" + selected +
                                    "')?.getAttribute('data-session') === " + json(id).dump() +
                                    " && document.querySelector('.session-composer .cmp-field') "
                                    "!== null") == json(true);
  }));

  const char* shots = std::getenv("NOLM_SCREENSHOTS");
  auto look = [&](nolm::testing::DevTools& tools, const std::string& mode) {
    for (const char* method : {"Emulation.setFocusEmulationEnabled"})
      tools.send(method, {{"enabled", true}});
    tools.send(
        "Emulation.setEmulatedMedia",
        {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", "light"}}})}});
    tools.evaluate("document.querySelector('.session-composer .cmp-field').focus(); true");
    // Where the pointer rests (nowhere) changes no row.
    tools.send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 1}, {"y", 1}});
    // Where they are, in the picture's pixels.
    const json at = tools.evaluate(
        "(() => { const k = devicePixelRatio;"
        " const px = (r) => ({x: Math.round(r.left * k), y: Math.round(r.top * k),"
        " w: Math.round(r.width * k), h: Math.round(r.height * k)});"
        " const box = document.querySelector('.session-composer .cmp-box');"
        " return {row: px(document.querySelector('" +
        selected +
        "').getBoundingClientRect()), box: px(box.getBoundingClientRect()),"
        " focused: box.matches(':focus-within')}; })()");
    const auto picture =
        take_picture(tools, scratch_.path(),
                     shots ? std::optional(fs::path(shots) / ("window-colours-" + mode + ".png"))
                           : std::nullopt);
    if (!picture)
      return std::make_tuple(false, std::string("no picture"), std::string(), at.dump());
    const json row = at["row"];
    const json box = at["box"];
    const int rx = row["x"], ry = row["y"], rw = row["w"], rh = row["h"];
    const int bx = box["x"], by = box["y"], bw = box["w"];
    return std::make_tuple(
        at.value("focused", false), picture->colour_in(rx + 2, ry + 2, rw - 4, rh - 4),
        picture->colour_in(bx + 16, by, bw - 32, 1),
        std::to_string(picture->width) + "x" + std::to_string(picture->height) + " " + at.dump());
  };
  const auto [window_focused, window_row, window_border, window_at] = look(tools_, "window");
  const auto [browser_focused, browser_row, browser_border, browser_at] =
      look(browser.tools(), "browser");
  EXPECT_TRUE(window_focused);
  EXPECT_TRUE(browser_focused);
  EXPECT_TRUE(same_colour(window_row, browser_row)) << window_row << " " << browser_row << "\n"
                                                    << window_at << "\n"
                                                    << browser_at;
  EXPECT_TRUE(same_colour(window_border, browser_border))
      << window_border << " " << browser_border << "\n"
      << window_at << "\n"
      << browser_at;
}

// One app per user and data directory: of two starts at once one opens the
// window and the other hands it on and ends, and so does a start while it
// runs; one window, one overlay, and what the page saved stays.
TEST_F(DesktopWindow, ASecondStartRaisesTheFirstWindowAndEnds) {
  auto env = base_env();
  env["DISPLAY"] = display_;
  env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
  const auto run = scratch_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  env["XDG_RUNTIME_DIR"] = run.string();
  std::optional<Program> first, second;
  Program* window = nullptr;
  // Another program may take the DevTools port the test chose: then both
  // go and the pair starts again on another.
  for (int attempt = 1; attempt <= 3 && !window; ++attempt) {
    const std::string at = "127.0.0.1:" + std::to_string(tools_.port());
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = at;
    const std::string tag = std::to_string(attempt);
    first.emplace(start_program_at(nolm::testing::program_path("nolm-app"), {},
                                   environment_with(env), scratch_ / ("a" + tag + ".err"), true));
    second.emplace(start_program_at(nolm::testing::program_path("nolm-app"), {},
                                    environment_with(env), scratch_ / ("b" + tag + ".err"), true));
    // The one that hands on ends at once, with nothing to say.
    ASSERT_TRUE(eventually([&] {
      return first->wait(std::chrono::milliseconds(0)) != -1 ||
             second->wait(std::chrono::milliseconds(0)) != -1;
    })) << first->stderr_text()
        << second->stderr_text();
    Program& gone = first->wait(std::chrono::milliseconds(0)) != -1 ? *first : *second;
    Program& kept = &gone == &*first ? *second : *first;
    EXPECT_EQ(gone.wait(std::chrono::seconds(10)), 0) << gone.stderr_text();
    EXPECT_EQ(gone.stderr_text(), "");
    bool listening = false, lost = false;
    ASSERT_TRUE(eventually([&] {
      listening = kept.stderr_text().find("Try pointing a Chromium-based browser to http://" +
                                          at) != std::string::npos;
      lost = kept.stderr_text().find("Cannot start http server for devtools.") != std::string::npos;
      return listening || lost;
    })) << kept.stderr_text();
    if (listening) {
      window = &kept;
      break;
    }
    first.reset();
    second.reset();
    tools_.use_port(nolm::testing::free_loopback_port());
  }
  ASSERT_TRUE(window);
  std::optional<std::string> page;
  ASSERT_TRUE(
      eventually([&] { return (page = tools_.page_address("nolm-app://app")).has_value(); }));
  ASSERT_TRUE(tools_.attach(*page));
  ASSERT_TRUE(page_until("document.querySelector('.new-task') !== null"));
  ASSERT_NO_FATAL_FAILURE(past_the_gate());
  ASSERT_EQ(
      tools_.evaluate("localStorage.setItem('ulo.filesListWidth', JSON.stringify(301)); true"),
      json(true));
  EXPECT_EQ(programs_on(data_, "nolm-app"), std::vector<pid_t>{window->pid()});
  // The overlay the page started is its only one.
  EXPECT_TRUE(eventually([&] { return programs_on(data_, "nolm-devaze").size() == 1; }))
      << programs_on(data_, "nolm-devaze").size();

  // A start while it runs: the window is raised, the page goes on with what
  // it saved.
  Program third = start_program_at(nolm::testing::program_path("nolm-app"), {"--ignored"},
                                   environment_with(env), scratch_ / "c.err", true);
  EXPECT_EQ(third.wait(std::chrono::seconds(30)), 0) << third.stderr_text();
  EXPECT_EQ(third.stderr_text(), "");
  EXPECT_EQ(programs_on(data_, "nolm-app"), std::vector<pid_t>{window->pid()});
  EXPECT_EQ(tools_.evaluate("localStorage.getItem('ulo.filesListWidth')"), json("301"));
  EXPECT_EQ(tools_.evaluate("document.querySelector('.ob-layer') === null"), json(true));
  EXPECT_EQ(programs_on(data_, "nolm-devaze").size(), 1u);
}

// A bare X server ends here with its last client (Xvfb's -terminate; by
// default it resets and drops the connections made meanwhile): the check
// that the display opens must not be that last client before the window
// has its own connection.
TEST_F(DesktopWindow, TheWindowOpensOnAnXServerThatEndsWithItsLastClient) {
  const auto bare = scratch_ / "bare";
  fs::create_directories(bare);
  nolm::testing::Xvfb ending(bare, "1600x1000x24", {"-terminate"});
  ASSERT_FALSE(ending.display().empty()) << ending.output();
  const auto opened = nolm::testing::open_app_window(
      app_, tools_, {.env = base_env(), .display = ending.display(), .scratch = scratch_.path()});
  ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text() << ending.output();
  EXPECT_EQ(tools_.evaluate("document.title"), json("Nolm"));
}

// As root the web engine ends the process when asked for its sandbox: the
// window turns it off itself, with one line in its log, whoever starts it.
TEST_F(DesktopWindow, AsRootTheWindowStartsWithTheEngineSandboxOffAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a start as root turns the sandbox off";
  const auto opened = nolm::testing::open_app_window(
      app_, tools_,
      {.env = base_env(), .display = display_, .scratch = scratch_.path(), .sandbox_off = false});
  ASSERT_TRUE(opened) << opened.error() << "\n" << app_->stderr_text();
  const std::string err = app_->stderr_text();
  const std::string said = "[desktop] running as root: the web engine runs without its sandbox\n";
  const auto first = err.find(said);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
  EXPECT_EQ(tools_.evaluate("document.title"), json("Nolm"));
}

// A window whose web engine cannot start ends, and the next start finds
// neither its lock nor its socket; nor does any start after a quit (the
// closing test below).
TEST_F(DesktopWindow, AWindowWhoseEngineCannotStartLeavesNeitherLockNorSocket) {
  auto env = base_env();
  env["DISPLAY"] = display_;
  env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  env["QTWEBENGINEPROCESS_PATH"] = (scratch_ / "no-such-program").string();
  const auto run = scratch_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  env["XDG_RUNTIME_DIR"] = run.string();
  app_.emplace(start_program_at(nolm::testing::program_path("nolm-app"), {}, environment_with(env),
                                scratch_ / "app.err", true));
  EXPECT_GT(app_->wait(std::chrono::seconds(60)), 0) << app_->stderr_text();
  EXPECT_NE(app_->stderr_text().find("could not find it"), std::string::npos)
      << app_->stderr_text();
  EXPECT_FALSE(fs::exists(data_ / "app.lock"));
  EXPECT_FALSE(fs::exists(data_ / "app.sock"));
}

// A frozen server keeps its connection open and answers nothing: the
// composer says so while it is silent, and no more once it answers again.
TEST_F(DesktopWindow, AFrozenServerIsNamedNotAnsweringUntilItAnswersAgain) {
  open_window();
  ASSERT_NO_FATAL_FAILURE(past_the_gate());
  const std::string notice = ".cmp-notice[data-notice='not-answering']";
  ASSERT_EQ(tools_.evaluate("document.querySelector(\"" + notice + "\") === null"), json(true));
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  struct Thawed {
    pid_t pid;
    ~Thawed() { ::kill(pid, SIGCONT); }
  } thawed{server_->pid()};
  // Its pings go unanswered for the link's read limit, and a little more.
  EXPECT_TRUE(page_until("document.querySelector(\"" + notice +
                             "\")?.innerText === 'The server on this machine is not answering.'",
                         std::chrono::seconds(150)))
      << tools_.evaluate("document.querySelector('.composer')?.innerText");
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  EXPECT_TRUE(page_until("document.querySelector(\"" + notice + "\") === null"))
      << tools_.evaluate("document.querySelector('.composer')?.innerText");
  EXPECT_EQ(invoke("live_state", json::object()).value("ok", false), true);
}

TEST_F(DesktopWindow, ShowSessionFromAnotherClientRaisesTheWindowAndTellsThePage) {
  open_window();
  ASSERT_NO_FATAL_FAILURE(record_events());
  std::string token = slurp(data_ / "serve-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const auto port = static_cast<std::uint16_t>(std::stoi(slurp(data_ / "serve-port")));
  auto frames = nolm::testing::call_together(port, token, {{"show_session", {{"sessionId", "s7"}}}},
                                             scratch_ / "plan");
  json answer;
  for (auto& f : frames) {
    if (f.is_object() && f.value("id", 0) == 1) answer = f;
  }
  EXPECT_EQ(answer.value("ok", json("missing")), json()) << answer.dump();
  EXPECT_TRUE(
      page_until("window.__seen.some(([n, p]) => n === 'notification_activated' && p === 's7')"));
}

TEST_F(DesktopWindow, NotificationsGoToTheSessionBusAndAClickShowsTheSession) {
  const fs::path folder = scratch_ / "notifications";
  fs::create_directories(folder);
  const std::string address = "unix:path=" + (scratch_ / "bus").string();
  Program bus = start_program_at("/usr/bin/dbus-daemon",
                                 {"--session", "--nofork", "--nopidfile", "--address=" + address},
                                 environment_with({}), scratch_ / "dbus.err");
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "bus"); })) << bus.stderr_text();
  std::optional<Program> fake(
      start_program_at("/usr/bin/python3",
                       {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_notifications.py",
                        address, folder.string()},
                       environment_with({}), scratch_ / "fake.err"));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "ready"); })) << fake->stderr_text();
  open_window({{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_NO_FATAL_FAILURE(record_events());

  const json args = {{"sessionId", "s1"},
                     {"kind", "completed"},
                     {"title", "Fix <b>the</b> build"},
                     {"body", "done & <i>merged</i>"}};
  EXPECT_EQ(tools_.evaluate(shell_call("notify_session", args)),
            json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !slurp(folder / "notified").empty(); }))
      << app_->stderr_text();
  const json sent = json::parse(slurp(folder / "notified"));
  EXPECT_EQ(sent["app"], "Nolm");
  EXPECT_EQ(sent["summary"], "Fix &lt;b&gt;the&lt;/b&gt; build");
  EXPECT_EQ(sent["body"], "done &amp; &lt;i&gt;merged&lt;/i&gt;");
  EXPECT_EQ(sent["expire"], 60000);
  EXPECT_EQ(sent["actions"][0], "default");
  // Named after the executable, and tied to the desktop entry by its id.
  EXPECT_EQ(sent["icon"], "nolm-app");
  EXPECT_EQ(sent["hints"]["desktop-entry"], "nolm");

  // Its click: the page is told which session to show.
  nolm::testing::write_file(folder / "click-1", std::to_string(sent["id"].get<int>()));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "clicked-1"); })) << fake->stderr_text();
  EXPECT_TRUE(
      page_until("window.__seen.some(([n, p]) => n === 'notification_activated' && p === 's1')"));

  // An empty title and body are still shown.
  EXPECT_EQ(tools_.evaluate(
                shell_call("notify_session",
                           {{"sessionId", "s2"}, {"kind", "asking"}, {"title", ""}, {"body", ""}})),
            json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "notified").find("\"id\": 2") != std::string::npos;
  })) << app_->stderr_text();
  {
    const std::string lines = slurp(folder / "notified");
    const json second = json::parse(lines.substr(lines.find('\n') + 1));
    EXPECT_EQ(second["summary"], "");
    EXPECT_EQ(second["body"], "");
  }

  // With no notification server the answer is the same; the log says why.
  fake.reset();
  EXPECT_EQ(tools_.evaluate(shell_call("notify_session", args)),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(app_->wait_for_output("[notify err] ", std::chrono::seconds(30)))
      << app_->stderr_text();
}

// Starts a shell call that the page answers later, into window[slot].
std::string call_later(const std::string& slot, const std::string& name, const json& args) {
  return "(() => { window[" + json(slot).dump() + "] = undefined; " + shell_call(name, args) +
         ".then((v) => { window[" + json(slot).dump() + "] = v; }); return true; })()";
}

TEST_F(DesktopWindow, ThePickerAnswersWhatTheUserChoseOrNullWhenCancelled) {
  const fs::path folder = scratch_ / "pick me";
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / "sub 2");
  nolm::testing::write_file(folder / "a.txt", "a");
  nolm::testing::write_file(folder / "b c.txt", "b");
  open_window();
  // The dialog, focused, then each step typed into it ("type" takes every
  // word after it, so one xdotool run per step).
  auto in_dialog = [&](const std::string& title,
                       const std::vector<std::vector<std::string>>& steps) {
    auto run = [&](std::vector<std::string> args) {
      Program p =
          start_program_at("/usr/bin/xdotool", args, environment_with({{"DISPLAY", display_}}),
                           scratch_ / "xdotool.err");
      EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << slurp(scratch_ / "xdotool.err");
    };
    run({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus",
         "--sync"});
    for (const auto& step : steps) run(step);
  };
  struct Case {
    json args;
    std::vector<std::vector<std::string>> keys;
    json answer;
  } cases[] = {
      {{{"directory", false}, {"multiple", true}, {"title", "Attach files"}},
       // Into the folder first, then two of its files.
       {{"type", "--delay", "20", folder.string()},
        {"key", "Return"},
        {"type", "--delay", "20", "\"a.txt\" \"b c.txt\""},
        {"key", "Return"}},
       {(folder / "a.txt").string(), (folder / "b c.txt").string()}},
      {{{"directory", false}, {"multiple", false}, {"title", "Attach files"}},
       {{"key", "Escape"}},
       nullptr},
      {{{"directory", true}, {"multiple", false}, {"title", "Pick a folder"}},
       {{"type", "--delay", "20", (folder / "sub").string()}, {"key", "Return"}},
       {(folder / "sub").string()}},
      {{{"directory", true}, {"multiple", true}, {"title", "Pick folders"}},
       {{"type", "--delay", "20",
         "\"" + (folder / "sub").string() + "\" \"" + (folder / "sub 2").string() + "\""},
        {"key", "Return"}},
       {(folder / "sub").string(), (folder / "sub 2").string()}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(tools_.evaluate(call_later("__picked", "pick_paths", c.args)), json(true));
    in_dialog(c.args["title"], c.keys);
    ASSERT_TRUE(page_until("window.__picked !== undefined")) << c.args << app_->stderr_text();
    EXPECT_EQ(tools_.evaluate("window.__picked"), json({{"ok", true}, {"value", c.answer}}))
        << c.args;
  }
  EXPECT_EQ(tools_.evaluate(shell_call("pick_paths", {{"multiple", true}})),
            json({{"ok", false},
                  {"value",
                   "invalid args `directory` for command `pick_paths`: command pick_paths missing "
                   "required key directory"}}));
}

TEST_F(DesktopWindow, PastingAnImageOrFilesGivesTheirPathsAndTextGivesNone) {
  const std::string tool = std::string(NOLM_SOURCE_DIR) + "/tests/peers/png_tool.py";
  auto run_tool = [&](std::vector<std::string> args) {
    const fs::path out = scratch_ / "png_tool.out";
    Program p = start_program_at(
        "/usr/bin/python3",
        [&] {
          args.insert(args.begin(), tool);
          return args;
        }(),
        environment_with({}), out);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << slurp(out);
    std::string text = slurp(out);
    fs::remove(out);
    return text;
  };
  run_tool({"sample", (scratch_ / "sample.png").string()});
  run_tool({"blank", "10000", "10000", (scratch_ / "huge.png").string()});
  nolm::testing::write_file(scratch_ / "one.txt", "1");
  nolm::testing::write_file(scratch_ / "list", "file://" + (scratch_ / "one.txt").string() +
                                                   "\r\nfile://" + scratch_.path().string() +
                                                   "\r\nfile:///no/such/file\r\n");
  nolm::testing::write_file(scratch_ / "text", "just words");
  open_window();
  // What xclip serves until the next owner takes the clipboard.
  std::optional<Program> owner;
  auto offer = [&](const std::string& type, const fs::path& file) {
    owner.reset();
    owner.emplace(start_program_at(
        "/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()},
        environment_with({{"DISPLAY", display_}}), scratch_ / "xclip.err", true));
    // Served once xclip owns the selection: its TARGETS list the type.
    ASSERT_TRUE(eventually([&] {
      Program ask =
          start_program_at("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"},
                           environment_with({{"DISPLAY", display_}}), scratch_ / "targets.out");
      ask.wait(std::chrono::seconds(10));
      const bool listed = slurp(scratch_ / "targets.out").find(type) != std::string::npos;
      fs::remove(scratch_ / "targets.out");
      return listed;
    })) << slurp(scratch_ / "xclip.err");
  };
  auto paste = [&] { return tools_.evaluate(shell_call("paste_attachments", json::object())); };

  offer("image/png", scratch_ / "sample.png");
  const json first = paste();
  ASSERT_TRUE(first.value("ok", false)) << first;
  ASSERT_EQ(first["value"].size(), 1u) << first;
  const fs::path saved = first["value"][0].get<std::string>();
  EXPECT_EQ(saved.filename(), "Pasted image.png");
  EXPECT_EQ(fs::canonical(saved.parent_path().parent_path()), fs::canonical(data_ / "nolm-paste"));
  EXPECT_EQ(run_tool({"pixels", saved.string()}),
            run_tool({"pixels", (scratch_ / "sample.png").string()}));
  const json second = paste();
  ASSERT_TRUE(second.value("ok", false)) << second;
  EXPECT_NE(second["value"][0], first["value"][0]);
  EXPECT_TRUE(fs::exists(saved)) << "the first paste stays for the draft that holds it";

  offer("text/uri-list", scratch_ / "list");
  EXPECT_EQ(paste(),
            json({{"ok", true}, {"value", {fs::canonical(scratch_ / "one.txt").string()}}}));
  offer("UTF8_STRING", scratch_ / "text");
  EXPECT_EQ(paste(), json({{"ok", true}, {"value", json::array()}}));
  offer("image/png", scratch_ / "huge.png");
  EXPECT_EQ(paste(), json({{"ok", false}, {"value", "the pasted image is too large"}}));
}

TEST_F(DesktopWindow, IdleSecondsCountFromTheLastPointerMove) {
  open_window();
  const auto before = std::chrono::steady_clock::now();
  Program move =
      start_program_at("/usr/bin/xdotool", {"mousemove", "300", "200"},
                       environment_with({{"DISPLAY", display_}}), scratch_ / "xdotool.err");
  ASSERT_EQ(move.wait(std::chrono::seconds(30)), 0) << move.stderr_text();
  json idle = tools_.evaluate(shell_call("idle_seconds", json::object()));
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  ASSERT_TRUE(idle.value("ok", false)) << idle;
  ASSERT_TRUE(idle["value"].is_number()) << idle;
  // The idle time cannot be longer than the time since the move began
  // (a second allowed for the server's rounding).
  EXPECT_LE(idle["value"].get<double>(), since + 1.0) << idle;
}

// The window with no server running: it starts this machine's own.
// The real Claude Code in the test server's sessions, against the scripted
// model API.
class DesktopRealClaude : public DesktopWindow {
 protected:
  void SetUp() override {
    if (!fs::exists(claude_bin_ / "claude"))
      GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
    repo_ = scratch_ / "work" / "notes";
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first\n");
    repo_ = fs::canonical(repo_);
    const json script = json::array(
        {{{"match", "WRITE one"},
          {"tool_use",
           {{"name", "Write"},
            {"input", {{"file_path", (repo_ / "notes.txt").string()}, {"content", "edited\n"}}}}}},
         {{"match", "[tool_result]"}, {"text", "Wrote it."}}});
    fs::create_directories(scratch_ / "model");
    model_.emplace(nolm::testing::start_fake_model_api(scratch_ / "model", script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    for (const char* dir : {"agent-home", "tmp"}) fs::create_directories(scratch_ / dir);
    DesktopWindow::SetUp();
  }

  std::map<std::string, std::optional<std::string>> server_env() const override {
    auto env = base_env();
    env["PATH"] = claude_bin_.string() + ":" + *env["PATH"];
    env["TMPDIR"] = (scratch_ / "tmp").string();
    env["CLAUDE_CONFIG_DIR"] = (scratch_ / "agent-home" / ".claude").string();
    env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + model_->port;
    env["ANTHROPIC_API_KEY"] = "sk-fake";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["DISABLE_TELEMETRY"] = "1";
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    return env;
  }

  const fs::path claude_bin_ = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";
  fs::path repo_;
  std::optional<nolm::testing::FakeModelApi> model_;
};

// A permission the agent waits on is on the window's page from the first ask
// of the task, after a reload of the page and after the window was started
// again; answered there, the agent writes.
TEST_F(DesktopRealClaude, APermissionCardOutlivesAReloadAndARestartAndItsAnswerLetsTheAgentWrite) {
  nolm::testing::write_file(
      data_ / "projects.json",
      json::array(
          {{{"path", repo_.string()}, {"name", "notes"}, {"space", nullptr}, {"lastSelected", ""}}})
          .dump());
  open_window();
  const std::string id = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e01";
  const json sent = invoke("send_msg", {{"sessionId", id},
                                        {"prompt", "WRITE one"},
                                        {"attachmentPaths", json::array()},
                                        {"harness", "claude_code"},
                                        {"model", "sonnet"},
                                        {"permissionMode", "manual"},
                                        {"fast", false},
                                        {"cwd", repo_.string()},
                                        {"useWorktree", false},
                                        {"isNewSession", true}});
  ASSERT_EQ(sent.value("ok", false), true) << sent;
  const std::string row = ".sb-row[data-session=\"" + id + "\"]";
  const std::string card = ".card[data-kind=\"permission\"]";
  auto card_shown = [&](const std::string& when) {
    EXPECT_TRUE(page_until("(() => { const r = document.querySelector(" + json(row).dump() +
                           "); if (r && !r.hasAttribute('data-selected')) r.click();"
                           " return document.querySelector(" +
                           json(card).dump() + ") !== null; })()"))
        << when << ": " << tools_.evaluate("document.body.innerText") << "\n"
        << invoke("live_state", json::object()).dump() << "\n"
        << slurp(scratch_ / "model" / "requests.jsonl").size() << " bytes of model requests";
  };
  card_shown("the first ask");
  ASSERT_EQ(tools_.evaluate("location.reload(); true"), json(true));
  ASSERT_TRUE(
      page_until("document.readyState === 'complete' && "
                 "document.querySelector('.new-task, .session-page') !== null"));
  card_shown("after a reload");
  app_.reset();
  open_window();
  card_shown("after the window started again");

  ASSERT_TRUE(page_until("(() => { const b = document.querySelector(" + json(card).dump() +
                         " + ' [data-option=\"once\"]'); b?.click(); return !!b; })()"));
  EXPECT_TRUE(page_until("document.querySelector(" + json(card).dump() + ") === null"));
  EXPECT_TRUE(eventually([&] { return slurp(repo_ / "notes.txt") == "edited\n"; }))
      << slurp(repo_ / "notes.txt");
  EXPECT_TRUE(page_until("document.querySelector(" + json(row).dump() +
                         ")?.getAttribute('data-status') !== 'in_progress'"));
}

// A Claude Code that stays signed out until its own sign-in has run, and a
// terminal that runs what it is given with no one at its keyboard.
class DesktopSignIn : public DesktopWindow {
 protected:
  // Its agents' cards are the onboarding's.
  bool past_first_run_on_open() const override { return false; }
  void SetUp() override {
    fs::create_directories(bin_);
    const std::string fake = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude/claude";
    const std::string mark = mark_.string();
    nolm::testing::write_file(
        bin_ / "claude",
        "#!/bin/sh\nif [ \"$1\" = auth ] && [ \"$2\" = status ]; then\n"
        "  if [ -e '" +
            mark +
            "' ]; then echo '{\"loggedIn\": true}'; else echo '{\"loggedIn\": false}'; fi\n"
            "  exit 0\nfi\n"
            "if [ \"$1\" = auth ] && [ \"$2\" = login ]; then : > '" +
            mark +
            "'; exit 0; fi\n"
            "exec '" +
            fake + "' \"$@\"\n");
    nolm::testing::write_file(
        bin_ / "x-terminal-emulator",
        "#!/bin/sh\n[ \"$1\" = -e ] && shift\n\"$@\" < /dev/null > '" +
            (scratch_ / "terminal.out").string() +
            "' 2>&1\n# As a terminal does, whatever the script's status.\nexit 0\n");
    for (const char* program : {"claude", "x-terminal-emulator"})
      fs::permissions(bin_ / program, fs::perms::owner_all);
    DesktopWindow::SetUp();
  }
  std::map<std::string, std::optional<std::string>> server_env() const override {
    return nolm::testing::app_env(data_, user_home_, bin_.string());
  }

  fs::path bin_ = scratch_ / "bin";
  fs::path mark_ = scratch_ / "signed-in";
};

// Signing an agent in from the first run's card: once the terminal it
// opened has run the sign-in, the card reads Ready, with no focus change
// to look again.
TEST_F(DesktopSignIn, TheCardReadsReadyOnceItsSignInTerminalHasRunItsCommand) {
  open_window({{"PATH", server_env().at("PATH")}});
  record_events();
  const std::string card = ".ob-card[data-card=\"claude_code\"]";
  ASSERT_TRUE(page_until("document.querySelector(" + json(card + " .ob-card-state").dump() +
                             ")?.textContent === 'Sign in'",
                         std::chrono::seconds(90)))
      << tools_.evaluate("document.body.innerText");
  ASSERT_EQ(tools_.evaluate("document.querySelector(" + json(card).dump() + ").click(); true"),
            json(true));
  EXPECT_TRUE(page_until("document.querySelector(" + json(card).dump() +
                         ")?.getAttribute('data-state') === 'ready'"))
      << tools_.evaluate("document.querySelector(" + json(card).dump() + ")?.outerHTML")
      << slurp(scratch_ / "terminal.out");
  EXPECT_TRUE(fs::exists(mark_));
  EXPECT_NE(slurp(scratch_ / "terminal.out").find("Finished (exit 0)"), std::string::npos);
  EXPECT_EQ(tools_.evaluate("window.__seen.filter(([n]) => n === 'agent_login_ended')"),
            json::array({json::array({"agent_login_ended", {{"harness", "claude_code"}}})}));
}

class DesktopOwnServer : public DesktopWindow {
 protected:
  bool test_server() const override { return false; }
};

TEST_F(DesktopOwnServer, StartsItsServerDetachedAndAtLoginAndStartsItAgainWhenKilled) {
  open_window();
  record_events();
  tools_.evaluate(
      "(async () => { const s = await window.__nolmShell; s.event.connect((n, p) => {"
      " if (n === 'local_server_changed') window.__seen.push(['status', JSON.parse(p)?.status]);"
      " }); return true; })()");
  auto status_in_page = [&] {
    return tools_.evaluate(
        "(async () => { const s = await window.__nolmShell; return await new Promise((r) => {"
        " const id = 7; const on = (i, ok, t) => { if (i !== id) return;"
        " s.answered.disconnect(on); r(JSON.parse(t)?.status); };"
        " s.answered.connect(on); s.call(id, 'local_server', '{}'); }); })()");
  };
  ASSERT_TRUE(
      eventually([&] { return status_in_page() == json("connected"); }, std::chrono::seconds(90)))
      << slurp(data_ / "server.log") << app_->stderr_text();
  auto pid = serve_port_pid(data_);
  ASSERT_TRUE(pid) << slurp(data_ / "serve-port");
  // The small nolm-serve beside the app with "--serve", leading a session of
  // its own.
  const std::string app = fs::canonical(nolm::testing::program_path("nolm-serve")).string();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe").string(), app);
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(slurp("/proc/" + std::to_string(*pid) + "/cmdline"),
            app + std::string("\0--serve\0", 9));

  nolm::testing::ScopedEnv config("XDG_CONFIG_HOME", (user_home_ / ".config").c_str());
  const auto entry = user_home_ / ".config" / "autostart" / "Nolm.desktop";
  EXPECT_EQ(
      shared::read_login_item("Nolm"),
      shared::join_command_line({app, "--serve", "--log", (data_ / "server.log").string(), "--env",
                                 "NOLM_HOME=" + data_.string(), "--env", "NOLM_NO_ANALYTICS=1"}));
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);

  // A second start: the entry is left as it is, and the server it starts
  // finds this one holding the data directory.
  app_.reset();
  ASSERT_TRUE(shared::process_alive(static_cast<std::uint32_t>(*pid)));
  open_window();
  ASSERT_TRUE(nolm::testing::Program::wait_for_file_text(
      data_ / "server.log", "a Nolm server is already running on", std::chrono::seconds(60)))
      << slurp(data_ / "server.log");
  ASSERT_TRUE(
      eventually([&] { return status_in_page() == json("connected"); }, std::chrono::seconds(90)));
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(serve_port_pid(data_), pid);

  // Killed, it is started again (after the 5 s between starts), and the
  // page sees its server connecting, then connected.
  record_events();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        auto now = serve_port_pid(data_);
        return now && *now != *pid;
      },
      std::chrono::seconds(90)))
      << slurp(data_ / "server.log") << app_->stderr_text();
  ASSERT_TRUE(page_until(
      "(() => { const s = window.__seen.filter(([n]) => n === 'local_server_changed')"
      ".map(([, p]) => p?.status);"
      " const i = s.indexOf('connecting'); return i >= 0 && s.indexOf('connected', i) > i; })()",
      std::chrono::seconds(90)))
      << tools_.evaluate(
             "JSON.stringify(window.__seen.filter(([n]) => n === 'local_server_changed'))");
}

TEST_F(DesktopOwnServer, ClosingAsksThePageASecondCloseOrCtrlQEndsTheApp) {
  open_window();
  past_the_gate();
  record_events();
  const std::string asked = "window.__seen.filter(([n]) => n === 'quit_requested').length";
  auto close = [&] {
    return tools_.evaluate("(async () => { (await window.__nolmShell).close(); return true; })()");
  };
  // Close, dismiss, close: asked twice, and the window stays.
  ASSERT_EQ(close(), json(true));
  ASSERT_TRUE(page_until(asked + " === 1")) << app_->stderr_text();
  ASSERT_TRUE(page_until("document.querySelector('[role=alertdialog]') !== null"));
  ASSERT_EQ(tools_.evaluate(shell_call("dismiss_quit", json::object())),
            json({{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(close(), json(true));
  ASSERT_TRUE(page_until(asked + " === 2"));
  EXPECT_EQ(app_->wait(std::chrono::milliseconds(500)), -1) << "still running";
  EXPECT_EQ(tools_.evaluate("1 + 1"), json(2));
  // Ctrl+Q is the menu's "quit": with the request open, the app ends.
  Program key = start_program_at(
      "/usr/bin/xdotool",
      {"search", "--sync", "--onlyvisible", "--all", "--pid", std::to_string(app_->pid()), "--name",
       ".", "windowfocus", "--sync", "key", "ctrl+q"},
      environment_with({{"DISPLAY", display_}}), scratch_ / "xdotool.err");
  EXPECT_EQ(key.wait(std::chrono::seconds(30)), 0) << key.stderr_text();
  EXPECT_EQ(app_->wait(std::chrono::seconds(30)), 0) << app_->stderr_text();
  EXPECT_FALSE(fs::exists(data_ / "app.lock"));
  EXPECT_FALSE(fs::exists(data_ / "app.sock"));

  // Two closes with no answer between them.
  open_window();
  past_the_gate();
  record_events();
  ASSERT_EQ(close(), json(true));
  ASSERT_TRUE(page_until(asked + " === 1"));
  ASSERT_TRUE(page_until("document.querySelector('[role=alertdialog]') !== null"));
  tools_.evaluate("(async () => { (await window.__nolmShell).close(); return true; })()");
  EXPECT_EQ(app_->wait(std::chrono::seconds(30)), 0) << app_->stderr_text();
}

// The processes below `pid`, by their parents in /proc.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read; it is no one's
    // child any more.
    std::string stat;
    try {
      stat = slurp(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out, todo{pid};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (pid_t child : children[at]) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

TEST_F(DesktopOwnServer, QuitLeavesTheServerRunningAndQuitCompletelyStopsIt) {
  const fs::path repo = scratch_ / "work" / "app";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "README.md", "app\n");
  open_window();
  auto connected = [&] {
    return eventually(
        [&] {
          return tools_.evaluate(shell_call("local_server", json::object()))["value"].value(
                     "status", "") == "connected";
        },
        std::chrono::seconds(90));
  };
  auto status = [&] {
    json item = invoke("session_index_item", {{"sessionId", "s-quit"}});
    return item["value"].is_object() ? item["value"].value("status", "") : std::string();
  };
  ASSERT_TRUE(connected()) << slurp(data_ / "server.log");
  const auto pid = serve_port_pid(data_);
  ASSERT_TRUE(pid);
  // A turn that never ends, in this machine's server.
  const json sent = invoke("send_msg", {{"sessionId", "s-quit"},
                                        {"prompt", "hang"},
                                        {"attachmentPaths", json::array()},
                                        {"harness", "claude_code"},
                                        {"model", "sonnet"},
                                        {"permissionMode", "manual"},
                                        {"cwd", fs::canonical(repo).string()},
                                        {"useWorktree", false},
                                        {"isNewSession", true},
                                        {"fast", false}});
  ASSERT_TRUE(sent.value("ok", false)) << sent;
  ASSERT_TRUE(eventually([&] { return status() == "in_progress"; })) << slurp(data_ / "server.log");
  std::vector<pid_t> agents;
  // The agent of the turn (the server runs short git commands and agent
  // probes too: the page's initialize probe also speaks stream-json, but
  // only a session's agent streams partial messages).
  ASSERT_TRUE(eventually([&] {
    agents.clear();
    for (pid_t p : descendants_of(*pid)) {
      // A short-lived child may be gone before its command line is read.
      const std::string cmdline =
          nolm::testing::read_file("/proc/" + std::to_string(p) + "/cmdline");
      if (cmdline.find("--include-partial-messages") != std::string::npos) agents.push_back(p);
    }
    return !agents.empty();
  }));

  // "Quit": the window goes; the server and its turn stay, and the next
  // window shows the turn running.
  tools_.evaluate(shell_call("confirm_quit", {{"stopSessions", false}}));
  EXPECT_EQ(app_->wait(std::chrono::seconds(30)), 0) << app_->stderr_text();
  EXPECT_TRUE(shared::process_alive(static_cast<std::uint32_t>(*pid)));
  open_window();
  ASSERT_TRUE(connected());
  EXPECT_EQ(serve_port_pid(data_), pid);
  EXPECT_EQ(status(), "in_progress");
  for (pid_t agent : agents) EXPECT_TRUE(shared::process_alive(static_cast<std::uint32_t>(agent)));

  // "Quit completely": the server and the agent's tree go, nothing starts
  // them again, and the session is whole.
  tools_.evaluate(shell_call("confirm_quit", {{"stopSessions", true}}));
  EXPECT_EQ(app_->wait(std::chrono::seconds(30)), 0) << app_->stderr_text();
  EXPECT_FALSE(shared::process_alive(static_cast<std::uint32_t>(*pid)));
  for (pid_t agent : agents) EXPECT_FALSE(shared::process_alive(static_cast<std::uint32_t>(agent)));
  {
    std::string left;
    for (pid_t p : servers_on(data_)) {
      std::string line = nolm::testing::read_file("/proc/" + std::to_string(p) + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      left += std::to_string(p) + ": " + line + "\n";
    }
    EXPECT_EQ(left, "") << slurp(data_ / "server.log");
  }
  const std::string log = slurp(data_ / "sessions" / "s-quit.jsonl");
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_NE(log.find("hang"), std::string::npos);

  // The next start brings a new server, which shows the turn ended (cut
  // short by the stop, as the log says) and the session's messages.
  open_window();
  ASSERT_TRUE(connected()) << slurp(data_ / "server.log");
  EXPECT_NE(serve_port_pid(data_), pid);
  EXPECT_EQ(status(), "idle");
  const json page =
      invoke("get_session_page", {{"sessionId", "s-quit"}, {"before", 1000000000}, {"turns", 10}});
  EXPECT_NE(page.dump().find("hang"), std::string::npos) << page.dump().substr(0, 2000);
  // The user quit the app, not this turn: the turn says the server stopped.
  EXPECT_NE(page.dump().find("\"stopReason\":\"interrupted\""), std::string::npos)
      << page.dump().substr(0, 2000);
  EXPECT_NE(page.dump().find("the server stopped before this turn finished"), std::string::npos)
      << page.dump().substr(0, 2000);
}

TEST_F(DesktopWindow, ListsOtherAppsWithIconsAndOpensPathsInThem) {
  // Fake programs on PATH, named by desktop entries of the test's own; each
  // records its working folder and its arguments, one a line.
  fs::path bin = scratch_ / "bin";
  fs::path share = scratch_ / "share";
  auto program = [&](const std::string& name) {
    fs::create_directories(bin);
    const fs::path record = scratch_ / (name + ".record");
    nolm::testing::write_file(
        bin / name,
        "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
        "> '" +
            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
            "'\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  auto entry = [&](const std::string& id, const std::string& body) {
    fs::create_directories(share / "applications");
    nolm::testing::write_file(share / "applications" / id,
                              "[Desktop Entry]\nType=Application\n" + body);
  };
  // A 2x2 picture for the editor's icon.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
      "\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\x50\x48"
      "\x38\xf0\x1f\x84\x19\x60\x0c\x00\x4a\xf4\x08\xfd\xa4\x0a\x0b\x91\x00\x00\x00\x00\x49\x45\x4e"
      "\x44\xae\x42\x60\x82",
      74);
  nolm::testing::write_file(scratch_ / "editor.png", png);
  program("code");
  program("gnome-terminal");
  program("nautilus");
  entry("code.desktop", "Exec=code %F\nIcon=" + (scratch_ / "editor.png").string() + "\n");
  entry("org.gnome.Terminal.desktop", "Exec=gnome-terminal\n");
  entry("org.gnome.Nautilus.desktop", "Exec=nautilus --new-window %U\n");
  open_window({{"PATH", bin.string() + ":" + *base_env().at("PATH")},
               {"XDG_DATA_DIRS", share.string()},
               {"XDG_DATA_HOME", (scratch_ / "home-share").string()}});

  json listed = tools_.evaluate(shell_call("list_open_apps", json::object()));
  ASSERT_TRUE(listed.value("ok", false)) << listed;
  const json& apps = listed["value"];
  ASSERT_EQ(apps.size(), 3u) << apps;
  EXPECT_EQ(apps[0]["path"], (bin / "code").string());
  EXPECT_EQ(apps[0]["name"], "VS Code");
  EXPECT_EQ(apps[0]["kind"], "editor");
  EXPECT_TRUE(apps[0]["icon"].is_string() &&
              apps[0]["icon"].get<std::string>().starts_with("data:image/png;base64,"))
      << apps[0] << app_->stderr_text();
  EXPECT_EQ(apps[1]["name"], "GNOME Terminal");
  EXPECT_EQ(apps[1]["kind"], "terminal");
  EXPECT_EQ(apps[2]["name"], "Files");
  EXPECT_EQ(apps[2]["kind"], "files");
  EXPECT_EQ(apps[2]["icon"], nullptr);

  fs::path folder = scratch_ / "project";
  fs::create_directories(folder);
  const std::string file = (folder / "a b \"$(touch x)\".txt").string();
  nolm::testing::write_file(file, "");
  auto open = [&](const fs::path& app, const std::string& path) {
    return tools_.evaluate(shell_call("open_in_app", {{"appPath", app.string()}, {"path", path}}));
  };
  EXPECT_EQ(open(bin / "code", file), json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "code.record"); }));
  EXPECT_EQ(slurp(scratch_ / "code.record"), folder.string() + "\n" + file + "\n");
  EXPECT_FALSE(fs::exists(folder / "x"));
  EXPECT_EQ(open(bin / "gnome-terminal", file), json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "gnome-terminal.record"); }));
  EXPECT_EQ(slurp(scratch_ / "gnome-terminal.record"),
            folder.string() + "\n--working-directory=" + folder.string() + "\n");

  EXPECT_EQ(
      open(bin / "code", (scratch_ / "gone/away.txt").string()),
      json({{"ok", false}, {"value", (scratch_ / "gone/away.txt").string() + " does not exist"}}));
  EXPECT_EQ(open("/bin/sh", file),
            json({{"ok", false}, {"value", "/bin/sh is no longer installed"}}));

  // The start also linked the built client into the home folder.
  EXPECT_TRUE(eventually([&] { return fs::is_symlink(user_home_ / ".local/bin/nolm"); }));
  EXPECT_EQ(fs::read_symlink(user_home_ / ".local/bin/nolm"),
            fs::path(nolm::testing::program_path("nolm")));
}

// The Servers tab in the window: a second nolm-serve on loopback added by
// its address and token, shown connected with its masked address.
TEST_F(DesktopWindow, AddsAServerByAddressAndTokenAndShowsItsRow) {
  const fs::path far = scratch_ / "far";
  nolm::testing::private_app_home(far);
  auto far_env = base_env();
  far_env["NOLM_HOME"] = far.string();
  Program far_server =
      start_program("nolm-serve", {}, environment_with(far_env), scratch_ / "far.err");
  ASSERT_TRUE(far_server.wait_for_output("listening on")) << far_server.stderr_text();
  std::smatch m;
  const std::string port_file = slurp(far / "serve-port");
  ASSERT_TRUE(std::regex_search(port_file, m, std::regex("^([0-9]+)\n"))) << port_file;
  const std::string address = "ws://127.0.0.1:" + m[1].str();
  std::string token = slurp(far / "serve-token");
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();

  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  ASSERT_FALSE(
      tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
  const auto click = [&](const std::string& selector) {
    return tools_.evaluate("(() => { const e = document.querySelector(" + json(selector).dump() +
                           "); if (!e) return false; e.click(); return true; })()") == json(true);
  };
  const auto type_into = [&](const std::string& selector, const std::string& text) {
    if (tools_.evaluate("(() => { const e = document.querySelector(" + json(selector).dump() +
                        "); if (!e) return false; e.focus(); return true; })()") != json(true))
      return false;
    return !tools_.send("Input.insertText", {{"text", text}}).contains("error");
  };
  ASSERT_TRUE(click("button[aria-label='Settings']"));
  ASSERT_TRUE(page_until("document.querySelector('.sv-row[data-server=\"local\"]') !== null"))
      << tools_.evaluate("document.body.innerText");
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.st-tool button')].some((b) => "
                 "b.textContent === 'Add server')"));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('.st-tool button')].find((b) => "
                            "b.textContent === 'Add server').click() ?? true"),
            json(true));
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog') !== null"));
  ASSERT_EQ(
      tools_.evaluate("[...document.querySelectorAll('.sv-dialog button')].find((b) => "
                      "b.textContent === 'Use an address and token instead').click() ?? true"),
      json(true));
  // One pasted line fills both fields.
  ASSERT_TRUE(page_until("document.querySelectorAll('.sv-dialog input').length === 3"));
  ASSERT_TRUE(type_into(".sv-dialog input", address + " " + token));
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog input[type=password]').value === " +
                         json(token).dump()));
  ASSERT_TRUE(type_into(".sv-dialog input[placeholder='vps']", "far"));
  ASSERT_TRUE(click(".sv-dialog button[type='submit']"));
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog') === null"))
      << tools_.evaluate("document.querySelector('.sv-dialog')?.innerText");

  const std::string row =
      "[...document.querySelectorAll('.sv-row')].find((r) => "
      "r.querySelector('.sv-name')?.textContent === 'far')";
  ASSERT_TRUE(page_until(row + "?.querySelector('.sv-dot')?.getAttribute('data-status') === "
                               "'connected'"))
      << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");
  EXPECT_EQ(tools_.evaluate(row + ".querySelector('.sv-detail').textContent"),
            json("Address · ws://127.••••"));
  // This machine once, though the app lists its own entry beside the far one.
  EXPECT_EQ(tools_.evaluate("[...document.querySelectorAll('.sv-row')].map((r) => "
                            "r.querySelector('.sv-name')?.textContent)"),
            json({"This machine", "far"}));
  // The token is in no part of the page.
  EXPECT_EQ(
      tools_.evaluate("document.documentElement.outerHTML.includes(" + json(token).dump() + ")"),
      json(false));

  // Switched off from its row: the row shows it off, and it stays listed.
  ASSERT_EQ(
      tools_.evaluate(row + ".querySelector('[aria-label=\"Connect to far\"]').click() ?? true"),
      json(true));
  EXPECT_TRUE(page_until(row + "?.hasAttribute('data-off') === true"))
      << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A second machine: another nolm-serve on its own data directory, listed
// in "servers.json" with its token in "credentials.json".
class DesktopOtherMachine : public DesktopWindow {
 protected:
  static constexpr const char* kId = "bbbb0001";
  static constexpr std::uint64_t kBig = 10 * 1048576;

  void SetUp() override {
    DesktopWindow::SetUp();
    if (HasFatalFailure()) return;
    nolm::testing::private_app_home(other_);
    fs::create_directories(other_ / "attachments" / "x");
    // Byte i of the large file is i * 7 mod 251, which the page checks.
    std::string big(kBig, '\0');
    for (std::uint64_t i = 0; i < kBig; ++i) big[i] = static_cast<char>(i * 7 % 251);
    nolm::testing::write_file(other_ / "attachments" / "x" / "big.bin", big);
    nolm::testing::write_file(other_ / "attachments" / "x" / "tone.wav", wav_of_seconds(3));
    auto env = machine_env();
    env["NOLM_HOME"] = other_.string();
    env["HOME"] = (scratch_ / "other-user").string();
    nolm::testing::login_path(scratch_ / "other-user", *env["PATH"]);
    // The runner's NOLM_USUAL_PORT keeps it, and every server of the tests
    // beside it, off 7317: once a test kills it, no other server takes its
    // port over, and the row reads "Not reachable", not another's refusal.
    other_server_.emplace(
        start_program("nolm-serve", {}, environment_with(env), scratch_ / "other.err"));
    ASSERT_TRUE(other_server_->wait_for_output("listening on")) << other_server_->stderr_text();
    std::string port = slurp(other_ / "serve-port");
    port = port.substr(0, port.find('\n'));
    ASSERT_NE(port, "7317");
    std::string token = slurp(other_ / "serve-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    nolm::testing::write_file(
        data_ / "servers.json",
        json::array({{{"id", kId}, {"name", "bee"}, {"url", "ws://127.0.0.1:" + port}}}).dump());
    nolm::testing::write_file(data_ / "credentials.json",
                              json({{"server:" + std::string(kId), token}}).dump());
    ::chmod((data_ / "credentials.json").c_str(), 0600);
  }
  void TearDown() override {
    DesktopWindow::TearDown();
    other_server_.reset();
  }
  // The other machine's server's environment, before its home is set.
  virtual std::map<std::string, std::optional<std::string>> machine_env() const {
    return base_env();
  }

  // A mono 8 kHz 8-bit PCM WAV of a tone.
  static std::string wav_of_seconds(int seconds) {
    const std::uint32_t rate = 8000, data_size = rate * seconds;
    std::string out;
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
      for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    out += "RIFF";
    u32(36 + data_size);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate);
    u16(1);
    u16(8);
    out += "data";
    u32(data_size);
    for (std::uint32_t i = 0; i < data_size; ++i)
      out.push_back(static_cast<char>(128 + ((i / 8) % 2 ? 40 : -40)));
    return out;
  }

  std::string file_url(const std::string& server, const fs::path& path) const {
    return nolm::testing::remote_file_url(server, path.string());
  }
  // An XHR from the page: its status, Content-Range, length and the first
  // byte that differs from the file's pattern (-1: none).
  json xhr(const std::string& url, std::optional<std::string> range, std::uint64_t first = 0) {
    const std::string set_range =
        range ? "x.setRequestHeader('Range', " + json(*range).dump() + ");" : "";
    return tools_.evaluate(
        "new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('GET', " +
        json(url).dump() + "); " + set_range +
        " x.responseType = 'arraybuffer';"
        " x.onload = () => { const b = new Uint8Array(x.response); let bad = -1;"
        " for (let i = 0; i < b.length; i++) if (b[i] !== ((" +
        std::to_string(first) +
        " + i) * 7) % 251) { bad = i; break; }"
        " resolve({status: x.status, range: x.getResponseHeader('Content-Range'),"
        " length: b.length, bad, head: Array.from(b.slice(0, 4))}); };"
        " x.onerror = () => resolve({failed: true}); x.send(); })");
  }

  // A project list of one git checkout of the same GitHub repository.
  static std::string checkout(const fs::path& dir) {
    nolm::testing::init_repo(dir);
    nolm::testing::commit_file(dir, "README.md", "app\n");
    nolm::testing::git_in(dir, {"remote", "add", "origin", "https://github.com/acme/app.git"});
    return nolm::testing::app_project_list(dir);
  }
  static std::string js(const std::string& text) { return json(text).dump(); }
  bool click(const std::string& selector) {
    return tools_.evaluate("(() => { const e = document.querySelector(" + js(selector) +
                           "); if (!e) return false; e.click(); return true; })()") == json(true);
  }
  // Typed into the new task's field and sent with Enter, as a user does.
  void type_and_send(const std::string& text) {
    ASSERT_EQ(tools_.evaluate("(() => { const f = document.querySelector('.composer[data-new] "
                              ".cmp-field'); f?.focus(); return !!f; })()"),
              json(true));
    ASSERT_FALSE(tools_.send("Input.insertText", {{"text", text}}).contains("error"));
    press_enter();
  }
  // The session a sent task opened, once the fake agent's echo is drawn.
  std::string answered(const std::string& text) {
    if (!page_until("document.querySelector('.session-page[data-selected]') !== null && "
                    "[...document.querySelectorAll('.tl-text, .tl-final')].some((e) => "
                    "e.textContent.includes('echo: ') && e.textContent.includes(" +
                        js(text) + "))",
                    std::chrono::seconds(90)))
      return "";
    const json id = tools_.evaluate(
        "document.querySelector('.session-page[data-selected]')?.getAttribute('data-selected')");
    return id.is_string() ? id.get<std::string>() : "";
  }
  // The window with the page's own policy lifted, so that the test's XHR
  // reads reach the other machine's files (the page itself reads them as
  // media); the shell's events recorded; the other machine linked.
  void open_window_reading_files() {
    open_window();
    ASSERT_FALSE(tools_.send("Page.setBypassCSP", {{"enabled", true}}).contains("error"));
    ASSERT_EQ(tools_.evaluate("location.reload(); true"), json(true));
    ASSERT_TRUE(
        page_until("document.readyState === 'complete' && "
                   "document.querySelector('.new-task') !== null"));
    ASSERT_NO_FATAL_FAILURE(record_events());
    const auto connected = [&] {
      const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
      for (const auto& s : listed.value("value", json::array()))
        if (s.value("id", "") == kId && s.value("status", "") == "connected") return true;
      return false;
    };
    ASSERT_TRUE(eventually(connected, std::chrono::seconds(90))) << app_->stderr_text();
  }
  void focus_window() {
    ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
    ASSERT_FALSE(
        tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
  }

  fs::path other_ = scratch_ / "other";
  std::optional<Program> other_server_;
};

TEST_F(DesktopOtherMachine, ListsTheMachineAndReadsItsFilesByRangeWholeAndAsAudio) {
  ASSERT_NO_FATAL_FAILURE(open_window_reading_files());

  // Its sessions, asked through the window.
  json sessions = tools_.evaluate(shell_call(
      "server_invoke",
      {{"server", kId}, {"cmd", "list_session_index_items"}, {"args", {{"archived", false}}}}));
  EXPECT_EQ(sessions.value("ok", false), true) << sessions;

  // Byte ranges of a 10 MiB file: 206 with the range and the right bytes.
  const std::string big = file_url(kId, fs::canonical(other_ / "attachments" / "x" / "big.bin"));
  struct Case {
    const char* range;
    std::uint64_t first;
    std::uint64_t length;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-4194303", 0, 4194304, "bytes 0-4194303/10485760"},
      {"bytes=1048576-2097151", 1048576, 1048576, "bytes 1048576-2097151/10485760"},
      {"bytes=100-199", 100, 100, "bytes 100-199/10485760"},
      {"bytes=10485000-", 10485000, 760, "bytes 10485000-10485759/10485760"},
      // Qt answers a suffix range itself, from the same device.
      {"bytes=-500", 10485260, 500, "bytes 10485260-10485759/10485760"},
  };
  for (const auto& c : cases) {
    json got = xhr(big, std::string(c.range), c.first);
    EXPECT_EQ(got.value("status", 0), 206) << c.range << " " << got;
    EXPECT_EQ(got.value("range", json()), json(c.content_range)) << c.range << " " << got;
    EXPECT_EQ(got.value("length", 0u), c.length) << c.range << " " << got;
    EXPECT_EQ(got.value("bad", 0), -1) << c.range << " " << got;
  }
  json whole = xhr(big, std::nullopt);
  EXPECT_EQ(whole.value("status", 0), 200) << whole;
  EXPECT_EQ(whole.value("length", 0u), kBig) << whole;
  EXPECT_EQ(whole.value("bad", 0), -1) << whole;

  // A machine that is not listed: the request fails, and the log says why.
  json gone = xhr(file_url("gone0001", "/x/y.bin"), std::string("bytes=0-9"));
  EXPECT_EQ(gone.value("failed", false), true) << gone;
  EXPECT_TRUE(app_->wait_for_output("[nolmserver gone0001] /x/y.bin: no such server",
                                    std::chrono::seconds(30)))
      << app_->stderr_text();

  // A WAV of the other machine loads and seeks in an audio element.
  const std::string tone = file_url(kId, fs::canonical(other_ / "attachments" / "x" / "tone.wav"));
  json audio = tools_.evaluate(
      "new Promise((resolve) => { const a = new Audio(); const t = setTimeout(() =>"
      " resolve({timeout: true, state: a.readyState, error: a.error && a.error.code}), 60000);"
      " a.onerror = () => { clearTimeout(t); resolve({error: a.error && a.error.code}); };"
      " a.onloadedmetadata = () => { a.onseeked = () => { clearTimeout(t);"
      " resolve({duration: a.duration, at: a.currentTime}); }; a.currentTime = 2; };"
      " a.src = " +
      json(tone).dump() + "; a.load(); })");
  EXPECT_NEAR(audio.value("duration", 0.0), 3.0, 0.01) << audio;
  EXPECT_NEAR(audio.value("at", 0.0), 2.0, 0.01) << audio;
}

// A task started on the other machine with the fake Claude Code: its
// events reach the window as that machine's, its page names the machine,
// and the video its agent wrote there, once viewed, is read through the
// scheme (that machine's "/file" serves a session's file only after that).
TEST_F(DesktopOtherMachine, RunsASessionThereAndReadsTheFileItWrote) {
  const fs::path repo = other_ / "work" / "far";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "README.md", "far\n");
  ASSERT_NO_FATAL_FAILURE(open_window_reading_files());

  // A rename reaches the page as "servers_changed" with the new name.
  ASSERT_EQ(tools_.evaluate(shell_call("rename_server", {{"id", kId}, {"name", "bee two"}}))
                .value("ok", false),
            true);
  EXPECT_TRUE(
      page_until("window.__seen.some(([n, p]) => n === 'servers_changed' && Array.isArray(p) &&"
                 " p.some((s) => s.id === 'bbbb0001' && s.name === 'bee two'))"))
      << tools_.evaluate("JSON.stringify(window.__seen.filter(([n]) => n === 'servers_changed'))");

  const std::string cwd = fs::canonical(repo).string();
  const json sent = tools_.evaluate(
      shell_call("server_invoke", {{"server", kId},
                                   {"cmd", "send_msg"},
                                   {"args",
                                    {{"sessionId", "s-far"},
                                     {"prompt", "run printf 'made on bee' > clip.mp4 && echo done"},
                                     {"attachmentPaths", json::array()},
                                     {"harness", "claude_code"},
                                     {"model", "sonnet"},
                                     {"permissionMode", "manual"},
                                     {"cwd", cwd},
                                     {"useWorktree", false},
                                     {"isNewSession", true},
                                     {"fast", false}}}}));
  ASSERT_TRUE(sent.value("ok", false)) << sent << slurp(scratch_ / "other.err");

  const json listed = tools_.evaluate(shell_call(
      "server_invoke",
      {{"server", kId}, {"cmd", "list_session_index_items"}, {"args", {{"archived", false}}}}));
  EXPECT_TRUE(std::ranges::any_of(listed.value("value", json::array()), [](const json& i) {
    return i.value("sessionId", "") == "s-far";
  })) << listed;

  // Its events came as the other machine's, none as this machine's.
  const std::string events_of =
      "[...new Set(window.__seen.filter(([n, p]) => n === 'server_event' && p.server === %s &&"
      " p.payload?.sessionId === 's-far').map(([, p]) => p.event))]";
  const auto seen_from = [&](const char* server) {
    std::string e = events_of;
    e.replace(e.find("%s"), 2, json(server).dump());
    return tools_.evaluate(e);
  };
  EXPECT_TRUE(eventually([&] {
    const json seen = seen_from(kId);
    return std::find(seen.begin(), seen.end(), json("session_created")) != seen.end() &&
           std::find(seen.begin(), seen.end(), json("agent_event")) != seen.end();
  })) << seen_from(kId);
  EXPECT_EQ(seen_from("local"), json::array());

  // Listed in the sidebar and shown with the machine it runs on.
  const std::string row = ".sb-row[data-session=\"s-far\"]";
  ASSERT_TRUE(page_until("document.querySelector(" + json(row).dump() + ") !== null"))
      << tools_.evaluate("document.querySelector('.sidebar, nav')?.innerText");
  ASSERT_EQ(tools_.evaluate("document.querySelector(" + json(row).dump() + ").click() ?? true"),
            json(true));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.tl-text, .tl-final')].some((e) => "
                 "e.textContent.includes('ran: done'))"))
      << tools_.evaluate("document.body.innerText");
  EXPECT_EQ(tools_.evaluate("document.querySelector('.st-machine')?.textContent"), json("bee two"));

  // The video the agent wrote there, viewed and then read through the
  // scheme, whole and by range.
  const fs::path clip = fs::canonical(repo / "clip.mp4");
  const json viewed = tools_.evaluate(shell_call(
      "server_invoke", {{"server", kId}, {"cmd", "read_file"}, {"args", {{"path", clip}}}}));
  ASSERT_EQ(viewed.value("value", json()), json({{"kind", "video"}, {"path", clip}})) << viewed;
  const std::string made = file_url(kId, clip);
  const auto read_text = [&](std::optional<std::string> range) {
    const std::string set_range =
        range ? "x.setRequestHeader('Range', " + json(*range).dump() + ");" : "";
    return tools_.evaluate(
        "new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('GET', " +
        json(made).dump() + "); " + set_range +
        " x.onload = () => resolve({status: x.status, text: x.responseText,"
        " range: x.getResponseHeader('Content-Range')});"
        " x.onerror = () => resolve({failed: true}); x.send(); })");
  };
  const json whole = read_text(std::nullopt);
  EXPECT_EQ(whole.value("status", 0), 200) << whole;
  EXPECT_EQ(whole.value("text", ""), "made on bee") << whole;
  const json part = read_text(std::string("bytes=5-6"));
  EXPECT_EQ(part.value("status", 0), 206) << part;
  EXPECT_EQ(part.value("text", ""), "on") << part;
  EXPECT_EQ(part.value("range", json()), json("bytes 5-6/11")) << part;
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// One repository checked out on this machine and on the other: the
// composer's server picker sends a task there, the list holds that machine's
// tasks (read again as it connects after a reload), "&" offers this machine's
// task because the other machine reaches it, and with its server killed a
// task of it shows the machine away.
TEST_F(DesktopOtherMachine, PicksTheMachineATaskRunsOnAndShowsItAwayWhenItsServerIsKilled) {
  nolm::testing::write_file(data_ / "projects.json", checkout(scratch_ / "here" / "app"));
  nolm::testing::write_file(other_ / "projects.json", checkout(scratch_ / "there" / "app"));
  // The other machine reaches this one's sessions through its own list.
  std::string port = slurp(data_ / "serve-port");
  port = port.substr(0, port.find('\n'));
  std::string token = slurp(data_ / "serve-token");
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  nolm::testing::write_file(
      other_ / "servers.json",
      json::array({{{"id", "aaaa0001"}, {"name", "home"}, {"url", "ws://127.0.0.1:" + port}}})
          .dump());
  nolm::testing::write_file(other_ / "credentials.json", json({{"server:aaaa0001", token}}).dump());
  ::chmod((other_ / "credentials.json").c_str(), 0600);

  // The computer stays online while the other machine goes away: its
  // reachability check is answered on loopback.
  fs::create_directories(scratch_ / "online");
  auto site = nolm::testing::start_fake_model_api(scratch_ / "online", "[]");
  ASSERT_FALSE(site.port.empty()) << site.program.stderr_text();
  open_window({{"NOLM_NETWORK_PROBE", "http://127.0.0.1:" + site.port + "/"}});
  focus_window();
  const std::string server_button = ".composer[data-new] button[aria-label='Server']";
  const std::string project_button = ".composer[data-new] button[aria-label='Project']";
  const auto menu_labels = [&] {
    return tools_.evaluate(
        "[...document.querySelectorAll('.cmp-menu-popover .cmp-item')].map((i) => "
        "i.querySelector('.cmp-item-label').textContent)");
  };

  // Both machines' checkouts make one repository with a server picker.
  ASSERT_TRUE(page_until(
      "document.querySelector(" + js(server_button) + ")?.textContent === 'This machine'",
      std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.composer')?.innerText");
  ASSERT_NO_FATAL_FAILURE(type_and_send("first here"));
  const std::string here_id = answered("first here");
  ASSERT_FALSE(here_id.empty()) << tools_.evaluate("document.body.innerText");

  ASSERT_TRUE(click(".sb-new"));
  ASSERT_TRUE(page_until("document.querySelector(" + js(server_button) + ") !== null"));
  ASSERT_TRUE(click(server_button));
  ASSERT_TRUE(page_until("document.querySelectorAll('.cmp-menu-popover .cmp-item').length === 2"));
  EXPECT_EQ(menu_labels(), json::array({"This machine", "bee"}));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('.cmp-menu-popover .cmp-item')]"
                            ".find((i) => i.textContent.includes('bee')).click() ?? true"),
            json(true));
  ASSERT_TRUE(
      page_until("document.querySelector(" + js(server_button) + ")?.textContent === 'bee'"));
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(project_button) + ").textContent"),
            json("app-bee"));

  // "&" for a task on the other machine offers this machine's task, which
  // that machine reaches.
  ASSERT_EQ(tools_.evaluate("(() => { const f = document.querySelector('.composer[data-new] "
                            ".cmp-field'); f?.focus(); return !!f; })()"),
            json(true));
  ASSERT_FALSE(tools_.send("Input.insertText", {{"text", "&"}}).contains("error"));
  ASSERT_TRUE(page_until(
      "document.querySelectorAll(\".cmp-completion[data-kind='&'] .cmp-completion-row\").length "
      "=== 1",
      std::chrono::seconds(60)))
      << tools_.evaluate("document.querySelector('.cmp-completion')?.innerText");
  ASSERT_EQ(tools_.evaluate("document.querySelector(\".cmp-completion[data-kind='&'] "
                            ".cmp-completion-row\").dispatchEvent(new MouseEvent('mousedown', "
                            "{bubbles: true})) ?? true"),
            json(true));
  ASSERT_TRUE(
      page_until("document.querySelector('.composer[data-new] .cmp-field').value.includes(" +
                 js("(" + here_id + ")") + ")"))
      << tools_.evaluate("document.querySelector('.composer[data-new] .cmp-field').value");
  ASSERT_NO_FATAL_FAILURE(type_and_send("and there"));
  const std::string there_id = answered("and there");
  ASSERT_FALSE(there_id.empty()) << tools_.evaluate("document.body.innerText");
  EXPECT_NE(there_id, here_id);
  const std::string there_row = ".sb-row[data-session=\"" + there_id + "\"]";
  EXPECT_TRUE(page_until("document.querySelector(" + js(there_row) + ") !== null"));
  json sessions = tools_.evaluate(shell_call(
      "server_invoke",
      {{"server", kId}, {"cmd", "list_session_index_items"}, {"args", {{"archived", false}}}}));
  ASSERT_EQ(sessions.value("ok", false), true) << sessions;
  EXPECT_EQ(sessions["value"].size(), 1u) << sessions;

  // A new page lists the other machine's task again once it connects.
  ASSERT_EQ(tools_.evaluate("location.reload(); true"), json(true));
  ASSERT_TRUE(
      page_until("document.readyState === 'complete' && "
                 "document.querySelector('.new-task') !== null"));
  ASSERT_TRUE(page_until("document.querySelector(" + js(there_row) + ") !== null",
                         std::chrono::seconds(90)))
      << tools_.evaluate("document.body.innerText");

  // Every state the offline notice goes through, in order.
  ASSERT_EQ(
      tools_.evaluate(
          "(() => { window.__notice = []; const look = () => {"
          " const n = document.querySelector(\".session-composer .cmp-slot[data-slot='general'] "
          "[data-notice='offline']\");"
          " const state = !n ? null : n.querySelector(\"[aria-label='Reconnecting']\") ? "
          "'Reconnecting' : (n.querySelector('button')?.textContent ?? 'none');"
          " if (state && window.__notice[window.__notice.length - 1] !== state) "
          "window.__notice.push(state); };"
          " new MutationObserver(look).observe(document.body, {subtree: true, childList: true,"
          " characterData: true, attributes: true}); return true; })()"),
      json(true));
  other_server_.reset();
  // Its transcript was never read here: the placeholder stands in for it.
  ASSERT_TRUE(click(there_row));
  ASSERT_TRUE(page_until("document.querySelectorAll('.mc-away .mc-exchange').length === 2"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  ASSERT_TRUE(
      page_until("(() => { const n = window.__notice; const r = n.indexOf('Reconnecting');"
                 " return r >= 0 && n.indexOf('Try again', r) > r; })()",
                 std::chrono::seconds(120)))
      << tools_.evaluate("window.__notice");
  const std::string notice =
      ".session-composer .cmp-slot[data-slot='general'] [data-notice='offline']";
  EXPECT_TRUE(page_until("document.querySelector(" + js(notice + " .cmp-notice-text") +
                         ")?.textContent.startsWith('bee · ') === true"));

  // Switched off: "Turn on", which switches it back on.
  EXPECT_EQ(
      tools_.evaluate(shell_call("set_server_on", {{"id", kId}, {"on", false}})).value("ok", false),
      true);
  ASSERT_TRUE(page_until("document.querySelector(" + js(notice + " button") +
                         ")?.textContent === 'Turn on'"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(notice + " .cmp-notice-text") +
                            ").textContent"),
            json("bee · turned off"));
  ASSERT_TRUE(click(notice + " button"));
  EXPECT_TRUE(eventually([&] {
    const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
    for (const auto& s : listed.value("value", json::array()))
      if (s.value("id", "") == kId) return s.value("on", false);
    return false;
  }));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A finished session of a cloud machine is mirrored to this machine.
TEST_F(DesktopOtherMachine, AFinishedCloudSessionIsMirroredToThisMachine) {
  json listed = json::parse(slurp(data_ / "servers.json"));
  listed[0]["cloud"] = "m-1";
  nolm::testing::write_file(data_ / "servers.json", listed.dump());
  nolm::testing::write_file(other_ / "projects.json", checkout(scratch_ / "there" / "app"));
  open_window();
  focus_window();
  ASSERT_TRUE(page_until(
      "document.querySelector(\".composer[data-new] button[aria-label='Project']\")?.textContent "
      "=== 'app-Cloud'",
      std::chrono::seconds(90)))
      << tools_.evaluate("document.body.innerText") << "\n"
      << tools_.evaluate(shell_call("list_servers", json::object())).dump() << "\n"
      << "this machine's server:\n"
      << server_->stderr_text() << "\nthe other:\n"
      << other_server_->stderr_text() << "\nthe app:\n"
      << app_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(type_and_send("mirror me"));
  const std::string id = answered("mirror me");
  ASSERT_FALSE(id.empty()) << tools_.evaluate("document.body.innerText");

  // Written whole (renamed into place), so every read parses.
  const fs::path saved = data_ / "cloud-transcripts" / kId / (id + ".json");
  json snapshot;
  EXPECT_TRUE(eventually(
      [&] {
        if (!fs::exists(saved)) return false;
        snapshot = json::parse(slurp(saved));
        return snapshot.dump().find("echo: mirror me") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << (fs::exists(saved) ? slurp(saved) : "no file");
  EXPECT_EQ(snapshot.value("sessionId", ""), id);
  EXPECT_TRUE(snapshot["olderBefore"].is_null()) << snapshot;
  ASSERT_TRUE(snapshot["events"].is_array()) << snapshot;
  for (const auto& e : snapshot["events"]) {
    const std::string type = e.value("payload", json::object()).value("type", "");
    EXPECT_TRUE(type != "permission_requested" && type != "questions_asked" &&
                type != "permission_decided")
        << type;
  }
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The other machine's row in the Servers tab against the app's registry:
// renamed and the name cleared again, "Not reachable" once its server is
// killed, and removed.
TEST_F(DesktopOtherMachine, RenamesTheOtherMachineShowsItUnreachableAndRemovesIt) {
  open_window();
  focus_window();
  ASSERT_TRUE(click("button[aria-label='Settings']"));
  const std::string row = ".sv-row[data-server='" + std::string(kId) + "']";
  ASSERT_TRUE(page_until("document.querySelector(" + js(row + " .sv-dot") +
                             ")?.getAttribute('data-status') === 'connected'",
                         std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");
  const auto name = [&] {
    return tools_.evaluate("document.querySelector(" + js(row + " .sv-name") + ")?.textContent");
  };
  const auto saved_name = [&] {
    for (const auto& s : json::parse(slurp(data_ / "servers.json")))
      if (s.value("id", "") == kId) return s.value("name", "");
    return std::string("(gone)");
  };
  // The editor's text replaced by `text` and saved.
  const auto rename = [&](const std::string& from, const std::string& text) {
    ASSERT_TRUE(click("[aria-label=" + js(from + " options") + "]"));
    ASSERT_TRUE(
        page_until("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                   ".some((i) => i.textContent.includes('Rename'))"));
    ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                              ".find((i) => i.textContent.includes('Rename')).click() ?? true"),
              json(true));
    const std::string editor = "[aria-label=" + js("Rename " + from) + "]";
    ASSERT_TRUE(page_until("document.querySelector(" + js(editor) + ") !== null"));
    ASSERT_EQ(tools_.evaluate("(() => { const e = document.querySelector(" + js(editor) +
                              "); e.focus(); e.select(); return true; })()"),
              json(true));
    if (text.empty()) {
      for (const char* type : {"keyDown", "keyUp"})
        ASSERT_FALSE(tools_
                         .send("Input.dispatchKeyEvent", {{"type", type},
                                                          {"key", "Backspace"},
                                                          {"code", "Backspace"},
                                                          {"windowsVirtualKeyCode", 8}})
                         .contains("error"));
    } else {
      ASSERT_FALSE(tools_.send("Input.insertText", {{"text", text}}).contains("error"));
    }
    ASSERT_TRUE(page_until("document.querySelector(" + js(editor) + ").value === " + js(text)));
    ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('.st-name-editor button')]"
                              ".find((b) => b.textContent === 'Save').click() ?? true"),
              json(true));
  };
  ASSERT_NO_FATAL_FAILURE(rename("bee", "far box"));
  EXPECT_TRUE(page_until("document.querySelector(" + js(row + " .sv-name") +
                         ")?.textContent === 'far box'"))
      << name();
  EXPECT_TRUE(eventually([&] { return saved_name() == "far box"; })) << saved_name();
  // An empty name gives the automatic one back.
  ASSERT_NO_FATAL_FAILURE(rename("far box", ""));
  EXPECT_TRUE(page_until("(() => { const n = document.querySelector(" + js(row + " .sv-name") +
                         ")?.textContent; return !!n && n !== 'far box'; })()"))
      << name();
  EXPECT_TRUE(eventually([&] { return saved_name() != "far box"; })) << saved_name();

  // Its server killed: the row says so without the address's details.
  other_server_.reset();
  EXPECT_TRUE(page_until("document.querySelector(" + js(row + " .sv-detail") +
                             ")?.textContent === 'Address · ws://127.•••• · Not reachable'",
                         std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector(" + js(row) + ")?.innerText");

  // Removed: the row goes, and so does its entry.
  const json shown = name();
  ASSERT_TRUE(shown.is_string()) << shown;
  ASSERT_TRUE(click("[aria-label=" + js(shown.get<std::string>() + " options") + "]"));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                 ".some((i) => i.textContent.includes('Remove'))"));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                            ".find((i) => i.textContent.includes('Remove')).click() ?? true"),
            json(true));
  ASSERT_TRUE(
      page_until("(() => { const b = [...document.querySelectorAll('.sv-remove button')]"
                 ".find((x) => x.textContent === 'Remove'); return !!b && !b.disabled; })()"))
      << tools_.evaluate("document.querySelector(" + js(row) + ")?.innerText");
  EXPECT_EQ(tools_.evaluate("document.querySelector('.sv-warning')"), json(nullptr));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('.sv-remove button')]"
                            ".find((x) => x.textContent === 'Remove').click() ?? true"),
            json(true));
  EXPECT_TRUE(page_until("document.querySelector(" + js(row) + ") === null"));
  EXPECT_TRUE(eventually([&] { return saved_name() == "(gone)"; }))
      << slurp(data_ / "servers.json");
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The page keeps the other machine's list on this machine: after its
// server is gone and the page reloads, its running task is still listed,
// and removing the machine warns of that task and deletes what was kept.
TEST_F(DesktopOtherMachine, KeepsTheListOfAMachineThatIsGoneAndWarnsOfItsRunningTaskOnRemoval) {
  nolm::testing::write_file(other_ / "projects.json", checkout(scratch_ / "there" / "app"));
  open_window();
  focus_window();
  // What the page warned of, should the other machine's list not come.
  const auto warnings = [&] {
    std::string out;
    for (const auto& e : tools_.events())
      if (e.value("method", "") == "Runtime.consoleAPICalled" &&
          e["params"].value("type", "") == "warning")
        out += e["params"]["args"].dump() + "\n";
    return out;
  };
  ASSERT_TRUE(page_until(
      "document.querySelector(\".composer[data-new] button[aria-label='Project']\")?.textContent "
      "=== 'app-bee'",
      std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.composer')?.innerText") << "\n"
      << warnings() << tools_.evaluate(shell_call("list_servers", json::object())).dump();
  // The fake agent's "hang" starts a turn that never ends.
  ASSERT_NO_FATAL_FAILURE(type_and_send("hang"));
  ASSERT_TRUE(page_until("document.querySelector('.session-page[data-selected]') !== null"));
  const json selected = tools_.evaluate(
      "document.querySelector('.session-page[data-selected]').getAttribute('data-selected')");
  ASSERT_TRUE(selected.is_string()) << selected;
  const std::string id = selected.get<std::string>();

  // Written whole (renamed into place), so every read parses.
  const fs::path cache = data_ / "server-cache" / (std::string(kId) + ".json");
  std::string title;
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(cache)) return false;
        const json saved = json::parse(slurp(cache));
        for (const auto& s : saved.value("sessions", json::array()))
          if (s.value("sessionId", "") == id && s.value("status", "") == "in_progress") {
            title = s.value("title", "");
            return true;
          }
        return false;
      },
      std::chrono::seconds(90)))
      << (fs::exists(cache) ? slurp(cache) : "no file");
  EXPECT_EQ(title, "hang");

  other_server_.reset();
  ASSERT_EQ(tools_.evaluate("location.reload(); true"), json(true));
  ASSERT_TRUE(
      page_until("document.readyState === 'complete' && "
                 "document.querySelector('.new-task') !== null"));
  const std::string task_row = ".sb-row[data-session=\"" + id + "\"]";
  EXPECT_TRUE(page_until("document.querySelector(" + js(task_row) + ") !== null"))
      << tools_.evaluate("document.body.innerText");

  ASSERT_TRUE(click("button[aria-label='Settings']"));
  const std::string row = ".sv-row[data-server='" + std::string(kId) + "']";
  ASSERT_TRUE(page_until("document.querySelector(" + js(row) + ") !== null"));
  ASSERT_TRUE(click("[aria-label='bee options']"));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                 ".some((i) => i.textContent.includes('Remove'))"));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll(\"[role='menu'] [role='menuitem']\")]"
                            ".find((i) => i.textContent.includes('Remove')).click() ?? true"),
            json(true));
  EXPECT_TRUE(page_until("document.querySelector('.sv-warning')?.textContent === " +
                         js("1 task here last looked unfinished — running, waiting on you, or "
                            "with an unmerged PR: “hang”. Removing clears them from this "
                            "device; anything running keeps running there.")))
      << tools_.evaluate("document.querySelector(" + js(row) + ")?.innerText");
  ASSERT_TRUE(
      page_until("(() => { const b = [...document.querySelectorAll('.sv-remove button')]"
                 ".find((x) => x.textContent === 'Remove'); return !!b && !b.disabled; })()"));
  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('.sv-remove button')]"
                            ".find((x) => x.textContent === 'Remove').click() ?? true"),
            json(true));
  EXPECT_TRUE(page_until("document.querySelector(" + js(row) + ") === null"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(cache); }));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A new task on a cloud machine against the local HTTPS stand-in of Nolm
// Cloud. The other machine is the cloud machine that lists the projects;
// the machines the service starts are one more nolm-serve with the fake gh,
// which clones from bare repositories here.
class DesktopCloudStart : public DesktopOtherMachine {
 protected:
  void SetUp() override {
    DesktopOtherMachine::SetUp();
    if (HasFatalFailure()) return;
    bee_port_ = port_of(other_);
    token_ = slurp(other_ / "serve-token");
    while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back())))
      token_.pop_back();

    // The cloud machine's two checkouts: one of acme/app, one whose remote
    // has a third segment.
    const fs::path app = scratch_ / "there" / "app", deep = scratch_ / "there" / "deep";
    for (const auto& [dir, remote] : {std::pair{app, "https://github.com/acme/app.git"},
                                      std::pair{deep, "https://github.com/acme/app/extra.git"}}) {
      nolm::testing::init_repo(dir);
      nolm::testing::commit_file(dir, "README.md", "app\n");
      nolm::testing::git_in(dir, {"remote", "add", "origin", remote});
    }
    json projects = json::array();
    for (const auto& [dir, when] : {std::pair{deep, "2026-01-01"}, std::pair{app, "2026-01-02"}})
      projects.push_back({{"path", fs::canonical(dir).string()},
                          {"name", dir.filename().string()},
                          {"space", nullptr},
                          {"lastSelected", when}});
    nolm::testing::write_file(other_ / "projects.json", projects.dump());
    json listed = json::parse(slurp(data_ / "servers.json"));
    listed[0]["cloud"] = "bx_old";
    nolm::testing::write_file(data_ / "servers.json", listed.dump());

    // What gh clones from.
    const fs::path seed = scratch_ / "seed";
    nolm::testing::init_repo(seed);
    nolm::testing::commit_file(seed, "README.md", "app\n");
    fs::create_directories(origins_ / "acme");
    nolm::testing::git_in(scratch_.path(), {"clone", "-q", "--bare", seed.string(),
                                            (origins_ / "acme" / "app.git").string()});

    // The started machines: their server answers the listing's token.
    nolm::testing::private_app_home(fresh_);
    nolm::testing::write_file(fresh_ / "serve-token", token_ + "\n");
    ::chmod((fresh_ / "serve-token").c_str(), 0600);
    auto env = base_env();
    env["NOLM_HOME"] = fresh_.string();
    env["HOME"] = fresh_home_.string();
    env["PATH"] = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh:" + *env["PATH"];
    // Its login shell's PATH too, which the agent lookup also reads.
    nolm::testing::login_path(fresh_home_, *env["PATH"]);
    env["FAKE_GH_ORIGINS"] = origins_.string();
    fresh_server_.emplace(
        start_program("nolm-serve", {}, environment_with(env), scratch_ / "fresh.err"));
    ASSERT_TRUE(fresh_server_->wait_for_output("listening on")) << fresh_server_->stderr_text();
    fresh_port_ = port_of(fresh_);

    // Cloud machines on, with a key.
    nolm::testing::write_file(data_ / "settings.json", json({{"nolmCloud", true}}).dump());
    json credentials = json::parse(slurp(data_ / "credentials.json"));
    credentials["nolm-cloud"] = "cloud-key";
    nolm::testing::write_file(data_ / "credentials.json", credentials.dump());
    list_machines({"bx_old"});
  }
  void TearDown() override {
    DesktopOtherMachine::TearDown();
    fresh_server_.reset();
  }

  static std::string port_of(const fs::path& home) {
    const std::string text = slurp(home / "serve-port");
    return text.substr(0, text.find('\n'));
  }
  // The service's listing: bx_old is the other machine, any other id the
  // started one.
  void list_machines(const std::vector<std::string>& ids) {
    json machines = json::array();
    for (const auto& id : ids)
      machines.push_back({{"id", id},
                          {"state", "running"},
                          {"url", "ws://127.0.0.1:" + (id == "bx_old" ? bee_port_ : fresh_port_)}});
    service_.answer("GET", "/machines",
                    {.body = json({{"token", token_}, {"machines", machines}}).dump()});
  }
  // The next start makes `id`; once the start is asked for, the listing has it.
  void starts(const std::string& id) {
    service_.answer("POST", "/machines",
                    {.body = json({{"machine", {{"id", id}, {"state", "starting"}}}}).dump()});
    service_.answer("DELETE", "/machines/" + id, {.body = "{}"});
  }
  std::size_t asked(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.method == method && r.path == path;
    return n;
  }
  // Each text the composer's notices showed, in turn, from now on (emptying
  // the list leaves out what shows at that moment).
  void record_notices() {
    ASSERT_EQ(tools_.evaluate(
                  "(() => { window.__notices = []; let last = ''; const look = () => { const t ="
                  " [...document.querySelectorAll('.composer[data-new] [data-notice] "
                  ".cmp-notice-text')].map((n) => n.textContent).join(' | ');"
                  " if (t !== last && t) window.__notices.push(t); last = t; };"
                  " new MutationObserver(look).observe(document.body, {subtree: true,"
                  " childList: true, characterData: true}); return true; })()"),
              json(true));
  }
  bool pick_project(const std::string& name) {
    if (!click(".composer[data-new] button[aria-label='Project']")) return false;
    if (!page_until("[...document.querySelectorAll('[role=menu] .cmp-item')].some((i) => "
                    "i.textContent.includes(" +
                    js(name) + "))"))
      return false;
    return tools_.evaluate(
               "[...document.querySelectorAll('[role=menu] .cmp-item')].find((i) => "
               "i.querySelector('.cmp-item-label')?.textContent === " +
               js(name) + ")?.click() ?? true") == json(true);
  }
  // What the page wrote to its console, for a failure's message.
  std::string page_log() const {
    std::string out;
    for (const auto& e : tools_.events())
      if (e.value("method", "") == "Runtime.consoleAPICalled")
        out += e["params"].value("type", "") + " " + e["params"]["args"].dump() + "\n";
    return out;
  }
  json cloud_ids() {
    json ids = json::array();
    const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
    for (const auto& s : listed.value("value", json::array()))
      if (s.value("cloud", false)) ids.push_back(s.value("id", ""));
    return ids;
  }

  peers::HttpsFixture service_{scratch_.path()};
  fs::path origins_ = scratch_ / "origins";
  fs::path fresh_ = scratch_ / "fresh";
  fs::path fresh_home_ = scratch_ / "fresh-user";
  std::optional<Program> fresh_server_;
  std::string bee_port_, fresh_port_, token_;
};

TEST_F(DesktopCloudStart, StartsAMachineClonesOntoItAndSendsTheTaskThere) {
  // The first machine's "~/nolm/app" is a link to a checkout of acme/app
  // with no origin: the clone finds it, and lists it by its own path.
  const fs::path fork = fresh_home_ / "forks" / "mine";
  nolm::testing::init_repo(fork);
  nolm::testing::commit_file(fork, "README.md", "mine\n");
  nolm::testing::git_in(fork, {"remote", "add", "upstream", "https://github.com/acme/app.git"});
  fs::create_directories(fresh_home_ / "nolm");
  fs::create_directory_symlink(fork, fresh_home_ / "nolm" / "app");
  starts("bx_one");

  open_window(
      {{"NOLM_CLOUD_URL", service_.url()}, {"SSL_CERT_FILE", service_.certificate().string()}});
  focus_window();
  const auto connected = [&] {
    const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
    for (const auto& s : listed.value("value", json::array()))
      if (s.value("id", "") == kId && s.value("status", "") == "connected") return true;
    return false;
  };
  ASSERT_TRUE(eventually(connected, std::chrono::seconds(90))) << app_->stderr_text();
  const std::string project =
      "document.querySelector(\".composer[data-new] button[aria-label='Project']\")?.textContent";
  ASSERT_TRUE(page_until(project + " === 'app-Cloud'", std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.composer')?.innerText") << page_log()
      << app_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(record_notices());
  const std::string notices = "JSON.stringify(window.__notices)";
  const std::string failure =
      "document.querySelector('.composer[data-new] [data-notice=\"send-failure\"] "
      ".cmp-notice-text')?.textContent";

  // A remote with a third segment names no repository: nothing is started.
  ASSERT_TRUE(pick_project("deep"));
  ASSERT_TRUE(page_until(project + " === 'deep-Cloud'"));
  ASSERT_NO_FATAL_FAILURE(type_and_send("deep task"));
  EXPECT_TRUE(page_until(failure + " === 'Cloud runs projects with a GitHub remote.'"))
      << tools_.evaluate(notices);
  EXPECT_EQ(asked("POST", "/machines"), 0u);
  EXPECT_EQ(tools_.evaluate("document.querySelector('.composer[data-new] .cmp-field')?.value"),
            json("deep task"));

  // The clone lists no checkout of it: the machine is given back.
  ASSERT_TRUE(pick_project("app"));
  ASSERT_TRUE(page_until(project + " === 'app-Cloud'"));
  ASSERT_EQ(tools_.evaluate("window.__notices.length = 0"), json(0));
  ASSERT_NO_FATAL_FAILURE(type_and_send("app task"));
  ASSERT_TRUE(eventually([&] { return asked("POST", "/machines") == 1; }))
      << tools_.evaluate(notices);
  list_machines({"bx_old", "bx_one"});
  EXPECT_TRUE(page_until(failure +
                             " === \"Couldn't clone acme/app onto its cloud machine: the machine "
                             "didn't list it afterwards\"",
                         std::chrono::seconds(120)))
      << tools_.evaluate(notices) << app_->stderr_text();
  EXPECT_EQ(asked("DELETE", "/machines/bx_one"), 1u);
  EXPECT_TRUE(eventually([&] { return cloud_ids() == json::array({kId}); })) << cloud_ids();
  EXPECT_EQ(tools_.evaluate(notices),
            json(json({"Starting a cloud machine · This can take a minute. The task goes when "
                       "it's up.",
                       "Cloning onto its cloud machine · The task goes once the clone lands.",
                       "Couldn't clone acme/app onto its cloud machine: the machine didn't list "
                       "it afterwards"})
                     .dump()));

  // With the link gone, gh clones it, and "Retry" sends the task there.
  fs::remove(fresh_home_ / "nolm" / "app");
  starts("bx_two");
  list_machines({"bx_old"});
  ASSERT_EQ(tools_.evaluate("(() => { window.__notices.length = 0; const b ="
                            " [...document.querySelectorAll('.composer[data-new] "
                            "[data-notice=\"send-failure\"] button')].find((x) => x.textContent"
                            " === 'Retry'); b?.click(); return !!b; })()"),
            json(true));
  ASSERT_TRUE(eventually([&] { return asked("POST", "/machines") == 2; }))
      << tools_.evaluate(notices);
  list_machines({"bx_old", "bx_two"});
  const std::string id = answered("app task");
  ASSERT_FALSE(id.empty()) << tools_.evaluate(notices)
                           << tools_.evaluate("document.body.innerText");
  EXPECT_TRUE(fs::is_directory(fresh_home_ / "nolm" / "app" / ".git"));
  const json two = cloud_ids();
  ASSERT_EQ(two.size(), 2u) << two;
  const std::string started = two[0] == kId ? two[1].get<std::string>() : two[0].get<std::string>();
  json sessions = tools_.evaluate(shell_call(
      "server_invoke",
      {{"server", started}, {"cmd", "list_session_index_items"}, {"args", {{"archived", false}}}}));
  EXPECT_NE(sessions.dump().find(id), std::string::npos) << sessions;
  EXPECT_EQ(tools_.evaluate(notices),
            json(json({"Starting a cloud machine · This can take a minute. The task goes when "
                       "it's up.",
                       "Cloning onto its cloud machine · The task goes once the clone lands."})
                     .dump()));
  EXPECT_EQ(asked("DELETE", "/machines/bx_two"), 0u);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// Organisations in the Servers tab, against the HTTPS fake of the account
// site: this machine linked to Zeta and the other machine to acme (their
// stored links), each server asking the fake for its link and its codes.
class DesktopOrgs : public DesktopOtherMachine {
 protected:
  std::map<std::string, std::optional<std::string>> with_site(
      std::map<std::string, std::optional<std::string>> env) const {
    env["NOLM_ACCOUNT_URL"] = site_.url() + "/";
    env["SSL_CERT_FILE"] = site_.certificate().string();
    return env;
  }
  std::map<std::string, std::optional<std::string>> server_env() const override {
    return with_site(base_env());
  }
  std::map<std::string, std::optional<std::string>> machine_env() const override {
    return with_site(base_env());
  }
  // A stored link as a server writes it.
  void link(const fs::path& home, const std::string& org_id, const std::string& org_name) {
    const json file = {{"token", "link-" + org_id},
                       {"serverId", "srv-" + org_id},
                       {"serverName", "box"},
                       {"org", {{"id", org_id}, {"name", org_name}, {"slug", org_id}}},
                       {"site", site_.url()}};
    nolm::testing::write_file(home / "org-link.json", file.dump(2));
    ::chmod((home / "org-link.json").c_str(), 0600);
  }
  // The colour of an organisation's disc, as the tab picks it.
  static std::string colour_of(const std::string& id) {
    static const char* colours[] = {"blue", "orange", "emerald", "violet", "pink", "cyan"};
    std::int32_t hash = 0;
    for (unsigned char c : id)
      hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash) * 31u + c);
    return colours[std::abs(static_cast<std::int64_t>(hash)) % 6];
  }
  // Each section: its title, its disc's letter and colour, its rows.
  static constexpr const char* kSections =
      "[...document.querySelectorAll('.sv-section')].map((s) => [s.querySelector('h3')"
      "?.textContent, s.querySelector('.sv-disc')?.textContent, s.querySelector('.sv-disc')"
      "?.getAttribute('data-colour'), [...s.querySelectorAll('.sv-row')].map((r) =>"
      " r.getAttribute('data-server'))])";
  json sections() { return tools_.evaluate(kSections); }
  bool sections_are(const json& want, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return page_until("JSON.stringify(" + std::string(kSections) + ") === " + js(want.dump()),
                      limit);
  }
  // Opens the menu named `label` (and its submenu `sub`); answers the
  // selector of the open list.
  std::string open_menu(const std::string& label, const std::string& sub = "") {
    const std::string menu = "[role='menu'][aria-label=" + js(label) + "]";
    if (!click("button[aria-label=" + js(label) + "]")) return "";
    if (!page_until("document.querySelector(" + js(menu) + ") !== null")) return "";
    if (sub.empty()) return menu;
    if (tools_.evaluate("(() => { const b = [...document.querySelectorAll(" +
                        js(menu + " [role='menuitem']") + ")].find((i) => i.textContent.includes(" +
                        js(sub) + ")); b?.click(); return !!b; })()") != json(true))
      return "";
    const std::string list = "[role='menu'][aria-label=" + js(sub) + "]";
    return page_until("document.querySelector(" + js(list) + ") !== null") ? list : "";
  }
  // The list's entries: label, disabled, ticked.
  json entries(const std::string& list) {
    return tools_.evaluate("[...document.querySelectorAll(" + js(list + " button") +
                           ")].map((b) => [b.querySelector('.st-grow')?.textContent, b.disabled,"
                           " b.getAttribute('aria-checked') === 'true'])");
  }
  bool pick(const std::string& list, const std::string& entry) {
    return tools_.evaluate("(() => { const b = [...document.querySelectorAll(" +
                           js(list + " button") +
                           ")].find((i) => i.querySelector('.st-grow')"
                           "?.textContent === " +
                           js(entry) + "); b?.click(); return !!b; })()") == json(true);
  }
  bool menu_pick(const std::string& label, const std::string& entry) {
    const std::string list = open_menu(label);
    return !list.empty() && pick(list, entry);
  }

  nolm::testing::FakeAccountSite site_{scratch_ / "site"};
};

TEST_F(DesktopOrgs, SectionsFilterMovingPendingAndUnlinking) {
  link(data_, "o-zeta", "Zeta");
  link(other_, "o-acme", "acme");
  // The site's status check fails, so each link stays as stored.
  site_.plan("GET /api/link/server", json::array({{{"status", 500}, {"body", json::object()}}}));
  site_.plan("POST /api/link", json::array({nolm::testing::code_answer("one", {{"interval", 1}})}));
  site_.plan("POST /api/link/token", json::array({nolm::testing::waiting()}));
  site_.plan("DELETE /api/link/server", json::array({{{"status", 204}, {"body", ""}}}));
  const fs::path bin = scratch_ / "bin";
  recording_xdg_open(bin, scratch_ / "opened");
  open_window({{"PATH", bin.string() + ":" + *base_env().at("PATH")}});
  focus_window();
  ASSERT_TRUE(click("button[aria-label='Settings']"));
  const std::string row = ".sv-row[data-server='" + std::string(kId) + "']";
  const std::string detail = "document.querySelector(" + js(row + " .sv-detail") + ")?.textContent";

  // This machine's organisation first, though another sorts before it.
  const json both =
      json::array({json::array({"Zeta", "Z", colour_of("o-zeta"), json::array({"local"})}),
                   json::array({"acme", "A", colour_of("o-acme"), json::array({kId})})});
  EXPECT_TRUE(sections_are(both, std::chrono::seconds(90)))
      << sections() << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");

  // The filter: one organisation, none, then all again.
  ASSERT_TRUE(menu_pick("Organization filter", "acme"));
  EXPECT_TRUE(page_until("document.querySelectorAll('.sv-section').length === 1"));
  EXPECT_EQ(sections(), json::array({both[1]}));
  ASSERT_TRUE(menu_pick("Organization filter", "No organization"));
  EXPECT_TRUE(page_until("document.querySelectorAll('.sv-section').length === 0")) << sections();
  ASSERT_TRUE(menu_pick("Organization filter", "All organizations"));
  EXPECT_TRUE(page_until("document.querySelectorAll('.sv-section').length === 2")) << sections();

  // "Move to" Zeta: the other machine's approval page opens for Zeta, and its
  // row waits with the code until the link is cancelled.
  const std::string move = open_menu("bee options", "Move to");
  ASSERT_FALSE(move.empty());
  EXPECT_EQ(entries(move),
            json::array({json::array({"Zeta", false, false}), json::array({"acme", true, true})}));
  ASSERT_TRUE(pick(move, "Zeta"));
  EXPECT_TRUE(
      eventually([&] { return fs::exists(scratch_ / "opened"); }, std::chrono::seconds(30)));
  EXPECT_EQ(slurp(scratch_ / "opened"), "https://site.test/link?c=one&org=o-zeta\n");
  EXPECT_TRUE(page_until(detail + " === 'Waiting for approval in the browser · CODE-one'"))
      << tools_.evaluate(detail);
  EXPECT_EQ(site_.requests("POST /api/link").size(), 1u);
  ASSERT_EQ(tools_.evaluate("(() => { const b = [...document.querySelectorAll(" +
                            js(row + " .sv-row-controls button") +
                            ")].find((x) => x.textContent === 'Cancel'); b?.click(); return !!b;"
                            " })()"),
            json(true));
  EXPECT_TRUE(page_until(detail + " === 'Address · ws://127.••••'")) << tools_.evaluate(detail);
  EXPECT_EQ(sections(), both);

  // Unlinked after the question: the other machine has no organisation.
  ASSERT_TRUE(menu_pick("bee options", "Unlink from acme"));
  ASSERT_EQ(tools_.evaluate("(() => { const b = [...document.querySelectorAll(" +
                            js(row + " .sv-under button") +
                            ")].find((x) => x.textContent === 'Unlink'); b?.click(); return !!b;"
                            " })()"),
            json(true));
  EXPECT_TRUE(sections_are(
      json::array({both[0], json::array({"No organization", "N", "none", json::array({kId})})})))
      << sections();
  EXPECT_FALSE(fs::exists(other_ / "org-link.json"));
  EXPECT_EQ(site_.requests("DELETE /api/link/server").size(), 1u);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The test server publishes itself through the project's fake relay.
class DesktopRelay : public DesktopWindow {
 protected:
  void SetUp() override {
    fs::create_directories(relay_dir_);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The relay runs until its standard input closes.
    relay_.emplace(
        start_program_at("/usr/bin/python3",
                         {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/fake_relay.py",
                          relay_dir_.string()},
                         environment_with({}), scratch_ / "relay.out", true, fds[0]));
    ::close(fds[0]);
    relay_in_ = fds[1];
    std::smatch m;
    std::string ports;
    ASSERT_TRUE(eventually([&] {
      ports = fs::exists(relay_dir_ / "ports.json") ? slurp(relay_dir_ / "ports.json") : "";
      return std::regex_search(ports, m, std::regex(R"("bridge": (\d+))"));
    })) << slurp(scratch_ / "relay.out");
    bridge_ = m[1].str();
    DesktopWindow::SetUp();
  }
  void TearDown() override {
    DesktopWindow::TearDown();
    if (relay_in_ >= 0) ::close(relay_in_);
    relay_.reset();
  }
  std::map<std::string, std::optional<std::string>> server_env() const override {
    auto env = base_env();
    env["NOLM_RELAY"] = "wss://localhost:" + bridge_;
    env["SSL_CERT_FILE"] = (relay_dir_ / "ca.pem").string();
    return env;
  }

  fs::path relay_dir_ = scratch_ / "relay";
  std::string bridge_;
  int relay_in_ = -1;
  std::optional<Program> relay_;
};

// Remote access on this machine from its row, through the fake relay: the
// start's progress line, then "Connect a device" with the QR drawn as an
// image of a blob address and the pairing token nowhere in the page.
TEST_F(DesktopRelay, TurnsOnRemoteAccessThroughTheRelayAndPairsADevice) {
  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  ASSERT_FALSE(
      tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
  ASSERT_EQ(tools_.evaluate("document.querySelector(\"button[aria-label='Settings']\")?.click() ?? "
                            "true"),
            json(true));
  const std::string row = ".sv-row[data-server='local']";
  ASSERT_TRUE(page_until("[...document.querySelectorAll(\"" + row +
                             " .st-pill\")].some((p) => p.textContent.includes('Remote'))",
                         std::chrono::seconds(60)))
      << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");
  // Every detail line the row shows, in order.
  ASSERT_EQ(
      tools_.evaluate(
          "(() => { window.__lines = []; const look = () => { const r = "
          "document.querySelector(\"" +
          row +
          "\"); const t = r?.innerText ?? ''; if (window.__lines[window.__lines.length - 1] "
          "!== t) window.__lines.push(t); }; new MutationObserver(look).observe(document.body, "
          "{subtree: true, childList: true, characterData: true}); return true; })()"),
      json(true));
  ASSERT_EQ(
      tools_.evaluate("[...document.querySelectorAll(\"" + row +
                      " .st-pill\")].find((p) => p.textContent.includes('Remote')).click() ?? "
                      "true"),
      json(true));
  ASSERT_TRUE(page_until(
      "[...document.querySelectorAll(\"[aria-label='Remote access mode'] button\")].some((b) => "
      "b.textContent.includes('Nolm relay'))"));
  ASSERT_EQ(
      tools_.evaluate("[...document.querySelectorAll(\"[aria-label='Remote access mode'] "
                      "button\")].find((b) => b.textContent.includes('Nolm relay')).click() ?? "
                      "true"),
      json(true));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('button')].some((b) => b.textContent === "
                 "'Connect a device')",
                 std::chrono::seconds(90)))
      << tools_.evaluate("window.__lines") << slurp(scratch_ / "serve.err");
  EXPECT_TRUE(tools_
                  .evaluate("window.__lines.some((t) => t.includes('Starting remote access. The "
                            "first time takes about 30 seconds.'))")
                  .get<bool>())
      << tools_.evaluate("window.__lines");
  EXPECT_TRUE(fs::exists(data_ / "tunnel-url"));

  ASSERT_EQ(tools_.evaluate("[...document.querySelectorAll('button')].find((b) => b.textContent "
                            "=== 'Connect a device').click() ?? true"),
            json(true));
  const std::string img =
      "[role='dialog'][aria-label='Connect a device'] img[alt='Pairing QR code']";
  ASSERT_TRUE(page_until("(() => { const i = document.querySelector(\"" + img +
                         "\"); return !!i && i.src.startsWith('blob:') && i.complete && "
                         "i.naturalWidth > 0; })()"))
      << tools_.evaluate("document.querySelector('.sv-popover')?.innerText");
  // The popover names the relay address, masked.
  EXPECT_EQ(tools_.evaluate("document.querySelector('.sv-popover').innerText.includes('wss://')"),
            json(true));
  ASSERT_EQ(tools_.evaluate("(() => { const b = [...document.querySelectorAll('.sv-popover "
                            "button')].find((x) => x.textContent === 'Copy token'); b?.click(); "
                            "return !!b; })()"),
            json(true));
  const json token = invoke("remote_access_token", json::object());
  ASSERT_TRUE(token.value("ok", false)) << token;
  const std::string pairing = token["value"].get<std::string>();
  ASSERT_FALSE(pairing.empty());
  // The token reaches the X clipboard.
  std::string clipboard;
  EXPECT_TRUE(eventually(
      [&] {
        Program read = start_program_at(
            "/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
            environment_with({{"DISPLAY", display_}}), scratch_ / "clip.out");
        read.wait(std::chrono::seconds(10));
        clipboard = slurp(scratch_ / "clip.out");
        fs::remove(scratch_ / "clip.out");
        return clipboard == pairing;
      },
      std::chrono::seconds(30)))
      << clipboard;
  EXPECT_EQ(
      tools_.evaluate("document.documentElement.outerHTML.includes(" + json(pairing).dump() + ")"),
      json(false));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// The test server's Tailscale is the project's fake one.
class DesktopTailscale : public DesktopWindow {
 protected:
  void SetUp() override {
    fs::create_directories(fake_);
    status(R"({"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/1"})");
    nolm::testing::write_file(fake_ / "serve", "ok");
    DesktopWindow::SetUp();
  }
  std::map<std::string, std::optional<std::string>> server_env() const override {
    auto env = base_env();
    env["PATH"] = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_tailscale:" + *env["PATH"];
    env["FAKE_TAILSCALE_DIR"] = fake_.string();
    env["TAILSCALE_BE_CLI"] = "1";
    return env;
  }
  void status(const std::string& text) { nolm::testing::write_file(fake_ / "status.json", text); }

  fs::path fake_ = scratch_ / "tailscale";
};

// Tailscale from this machine's row: chosen in the mode choice, a signed-out
// tailnet reads "Signed out of Tailscale" with "Sign in", and after a turn
// off and on, a tailnet that refuses serving asks for the operator setting.
TEST_F(DesktopTailscale, ChoosesTailscaleAndShowsWhatItStillNeeds) {
  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  ASSERT_EQ(tools_.evaluate("document.querySelector(\"button[aria-label='Settings']\")?.click() ?? "
                            "true"),
            json(true));
  const std::string row = ".sv-row[data-server='local']";
  const std::string pill = "[...document.querySelectorAll(\"" + row +
                           " .st-pill\")].find((p) => p.textContent.includes('Remote'))";
  const auto text = [&] {
    return tools_.evaluate("document.querySelector(\"" + row +
                           "\")?.parentElement?.innerText ?? ''");
  };
  const auto choose_tailscale = [&] {
    ASSERT_TRUE(page_until(pill + " !== undefined", std::chrono::seconds(60))) << text();
    ASSERT_EQ(tools_.evaluate(pill + ".click() ?? true"), json(true));
    const std::string choice =
        "[...document.querySelectorAll(\"[aria-label='Remote access mode'] button\")].find((b) => "
        "b.innerText.trim() === 'Tailscale')";
    ASSERT_TRUE(page_until(choice + " !== undefined")) << text();
    ASSERT_EQ(tools_.evaluate(choice + ".click() ?? true"), json(true));
  };
  ASSERT_NO_FATAL_FAILURE(choose_tailscale());
  EXPECT_TRUE(page_until("document.querySelector(\"" + row +
                             "\").parentElement.innerText.includes('Signed out of Tailscale')",
                         std::chrono::seconds(60)))
      << text() << slurp(scratch_ / "serve.err");
  EXPECT_TRUE(
      page_until("[...document.querySelectorAll('button')].some((b) => b.textContent === "
                 "'Sign in')"))
      << text();

  // Signed in, but serving is refused: off, on again, and the need changes.
  status(R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},"CertDomains":["x"]})");
  nolm::testing::write_file(fake_ / "serve", "denied");
  ASSERT_TRUE(page_until(pill + "?.getAttribute('aria-pressed') === 'true'")) << text();
  ASSERT_EQ(tools_.evaluate(pill + ".click() ?? true"), json(true));
  ASSERT_TRUE(page_until(pill + "?.getAttribute('aria-pressed') === 'false'")) << text();
  ASSERT_NO_FATAL_FAILURE(choose_tailscale());
  EXPECT_TRUE(page_until("document.querySelector(\"" + row +
                             "\").parentElement.innerText.includes(\"Nolm can't run tailscale "
                             "serve\")",
                         std::chrono::seconds(60)))
      << text() << slurp(fake_ / "calls");
  EXPECT_TRUE(page_until("document.querySelector(\"" + row +
                         "\").parentElement.innerText.includes('sudo tailscale set --operator=')"))
      << text();
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nolm::desktop

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ssh_bed = nolm::testing::ssh_bed;

ssh_bed::Bed* bed = nullptr;

// The window adding the SSH test bed's far user from the Servers tab. The
// app's ssh reads the bed's near home (this user's, bound over), so the app
// and its server run with that home. These run inside the CTest entry
// "desktop.ssh_bed" and skip elsewhere.
class DesktopOverSsh : public DesktopWindow {
 protected:
  static void SetUpTestSuite() { bed = ssh_bed::shared_bed(); }
  void SetUp() override {
    if (!ssh_bed::in_bed()) GTEST_SKIP() << "runs inside the namespace of desktop.ssh_bed";
    ASSERT_TRUE(bed->failure.empty()) << bed->failure;
    bed->trust_directly();
    DesktopWindow::SetUp();
  }
  void TearDown() override {
    if (!bed) return;
    DesktopWindow::TearDown();
    // The bed as the next test expects it, whatever this one left.
    for (const fs::path& added : far_added_) fs::remove(added);
    // A check left waiting there (its ssh gone) ends once its script is.
    EXPECT_TRUE(nolm::testing::eventually(
        [] { return nolm::testing::run_text("pgrep -u 4242 -f '[.]local/bin/systemctl'").empty(); },
        std::chrono::seconds(30)));
    const auto away = bed->far_home / "nolm.away";
    if (fs::exists(away)) fs::rename(away, bed->far_home / ".local/bin/nolm");
    if (git_hidden_) ssh_bed::shell("umount /usr/bin/git");
    if (!bed->sshd) {
      EXPECT_TRUE(bed->start_sshd());
    }
    if (!bed->serve || bed->serve->wait(std::chrono::milliseconds(1)) != -1) {
      EXPECT_TRUE(bed->start_far());
    }
  }
  std::map<std::string, std::optional<std::string>> server_env() const override {
    auto env = base_env();
    env["HOME"] = bed->near_home.string();
    return env;
  }
  void open() { open_window({{"HOME", bed->near_home.string()}}); }

  std::string login() const { return "ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1"; }
  static std::string js(const std::string& text) { return json(text).dump(); }

  // A file of the far user's that the test adds and the teardown removes.
  void far_file(const fs::path& path, const std::string& text, bool program) {
    nolm::testing::write_file(path, text);
    far_added_.push_back(path);
    ASSERT_TRUE(ssh_bed::shell("chown 4242:4242 '" + path.string() + "'" +
                               (program ? "; chmod 755 '" + path.string() + "'" : ""))
                    .ends_with("exit 0\n"));
  }
  // A `systemctl` on the far user's PATH: the unit never active and the
  // user's manager there, so each connection reports that it starts the
  // server. Its activity check waits until "go" exists there (or the
  // script is gone), which holds the add at "finding" for the test.
  void far_service_manager() {
    far_file(bed->far_home / ".local/bin/systemctl",
             "#!/bin/sh\ncase \"$*\" in *is-active*) while [ ! -e \"$HOME/go\" ] && [ -e \"$0\" ]; "
             "do sleep 0.05; done; exit 1;; esac\nexit 0\n",
             true);
    far_added_.push_back(bed->far_home / "go");
  }
  void release_service_manager() { nolm::testing::write_file(bed->far_home / "go", ""); }

  bool click_text(const std::string& scope, const std::string& text) {
    return tools_.evaluate("(() => { const b = [...document.querySelectorAll(" +
                           js(scope + " button") + ")].find((x) => x.textContent === " + js(text) +
                           "); if (!b) return false; b.click(); return true; })()") == json(true);
  }
  bool type_into(const std::string& selector, const std::string& text) {
    if (tools_.evaluate("(() => { const e = document.querySelector(" + js(selector) +
                        "); if (!e) return false; e.focus(); return true; })()") != json(true))
      return false;
    return !tools_.send("Input.insertText", {{"text", text}}).contains("error");
  }
  // The Servers tab with the add dialog open on its SSH mode, the login and
  // the name typed; every text its "Add" button shows is kept in order.
  void fill_add_dialog(const std::string& name) {
    ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
    ASSERT_FALSE(
        tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
    ASSERT_EQ(tools_.evaluate("(() => { const b = document.querySelector(\"button[aria-label="
                              "'Settings']\"); b?.click(); return !!b; })()"),
              json(true));
    ASSERT_TRUE(
        page_until("[...document.querySelectorAll('.st-tool button')].some((b) => "
                   "b.textContent === 'Add server')"))
        << tools_.evaluate("document.body.innerText");
    ASSERT_TRUE(click_text(".st-tool", "Add server"));
    ASSERT_TRUE(page_until("document.querySelector('.sv-dialog input') !== null"));
    ASSERT_TRUE(type_into(".sv-dialog input", login()));
    ASSERT_TRUE(type_into(".sv-dialog input[placeholder='vps']", name));
    ASSERT_EQ(tools_.evaluate(
                  "(() => { window.__labels = []; const look = () => {"
                  " const b = document.querySelector(\".sv-dialog button[type='submit']\");"
                  " const t = b?.textContent; if (t && window.__labels[window.__labels.length - 1]"
                  " !== t) window.__labels.push(t); };"
                  " new MutationObserver(look).observe(document.body, {subtree: true, childList: "
                  "true, characterData: true}); look(); return true; })()"),
              json(true));
  }
  std::string row_of(const std::string& name) const {
    return "[...document.querySelectorAll('.sv-row')].find((r) => "
           "r.querySelector('.sv-name')?.textContent === " +
           js(name) + ")";
  }
  bool connected(const std::string& name) {
    return page_until(
        row_of(name) + "?.querySelector('.sv-dot')?.getAttribute('data-status') === 'connected'",
        std::chrono::seconds(90));
  }

  // A stored server (or sandbox) of this machine's registry.
  void store_servers(const json& list) {
    nolm::testing::write_file(data_ / "servers.json", list.dump());
  }
  // True once the app's registry has `id` connected.
  bool registry_connected(const std::string& id) {
    return eventually(
        [&] {
          const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
          for (const auto& s : listed.value("value", json::array()))
            if (s.value("id", "") == id) return s.value("status", "") == "connected";
          return false;
        },
        std::chrono::seconds(90));
  }
  // A task started on the far server by the page's shell, as the composer
  // starts one; its row is not opened, so its transcript is never read here.
  void start_far_task(const std::string& server, const std::string& session,
                      const std::string& prompt) {
    const json sent =
        tools_.evaluate(shell_call("server_invoke", {{"server", server},
                                                     {"cmd", "send_msg"},
                                                     {"args",
                                                      {{"sessionId", session},
                                                       {"prompt", prompt},
                                                       {"attachmentPaths", json::array()},
                                                       {"harness", "claude_code"},
                                                       {"model", "sonnet"},
                                                       {"permissionMode", "manual"},
                                                       {"cwd", (bed->far_home / "proj").string()},
                                                       {"useWorktree", false},
                                                       {"isNewSession", true},
                                                       {"fast", false}}}}));
    ASSERT_TRUE(sent.value("ok", false))
        << sent << nolm::testing::read_file(bed->scratch / "serve.log");
    ASSERT_TRUE(page_until("document.querySelector(" + js(session_row(session)) + ") !== null"))
        << tools_.evaluate("document.body.innerText");
  }
  static std::string session_row(const std::string& session) {
    return ".sb-row[data-session=\"" + session + "\"]";
  }
  // The far machine gone from under the window: its sshd stopped (the
  // teardown starts it again) and the window's ssh processes killed.
  void cut_ssh() {
    bed->sshd.reset();
    std::vector<pid_t> killed;
    for (pid_t pid : descendants_of(app_->pid())) {
      std::string comm;
      try {
        comm = slurp("/proc/" + std::to_string(pid) + "/comm");
      } catch (const std::exception&) {
        continue;
      }
      if (comm == "ssh\n" && ::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    ASSERT_FALSE(killed.empty()) << "the window ran no ssh";
  }
  bool click_row(const std::string& session) {
    return tools_.evaluate("(() => { const r = document.querySelector(" + js(session_row(session)) +
                           "); if (!r) return false; r.click(); return true; })()") == json(true);
  }
  // Typed into the selected session's composer and sent with Enter.
  void send_in_session(const std::string& text) {
    ASSERT_EQ(tools_.evaluate("(() => { const f = document.querySelector('.session-composer "
                              ".cmp-field'); f?.focus(); return !!f; })()"),
              json(true));
    ASSERT_FALSE(tools_.send("Input.insertText", {{"text", text}}).contains("error"));
    press_enter();
  }
  // Every text a selector's element shows, in order, into window[name].
  void watch_texts(const std::string& name, const std::string& selector) {
    ASSERT_EQ(
        tools_.evaluate("(() => { window[" + js(name) +
                        "] = []; const look = () => {"
                        " const seen = window[" +
                        js(name) +
                        "];"
                        " for (const e of document.querySelectorAll(" +
                        js(selector) +
                        ")) {"
                        " const t = e.textContent; if (t && !seen.includes(t)) seen.push(t); } };"
                        " new MutationObserver(look).observe(document.body, {subtree: true,"
                        " childList: true, characterData: true, attributes: true}); look();"
                        " return true; })()"),
        json(true));
  }
  // The window closed as a user closes it (the page may ask once), so that
  // its storage is written out.
  void quit_window() {
    // The page may go while a call is on its way: a failed write is no answer.
    const auto page = [&](const std::string& expression) {
      try {
        return tools_.evaluate(expression);
      } catch (const std::exception&) {
        return json();
      }
    };
    const std::string close =
        "(async () => { (await window.__nolmShell).close(); return true; })()";
    page(close);
    ASSERT_TRUE(eventually([&] {
      if (app_->wait(std::chrono::milliseconds(1)) != -1) return true;
      return page("document.querySelector('[role=alertdialog]') !== null") == json(true);
    }));
    if (app_->wait(std::chrono::milliseconds(1)) == -1) page(close);
    ASSERT_EQ(app_->wait(std::chrono::seconds(60)), 0) << app_->stderr_text();
  }

  std::vector<fs::path> far_added_;
  bool git_hidden_ = false;
};

TEST_F(DesktopOverSsh, AddsTheFarUserByItsLoginThroughEachStageAndShowsTheLoginMasked) {
  ASSERT_NO_FATAL_FAILURE(far_service_manager());
  // `nolm service start` finds the bed's running server beside it.
  ASSERT_NO_FATAL_FAILURE(far_file(bed->far_home / ".local/bin/nolm-serve",
                                   nolm::testing::read_file(bed->far_home / "nolm-serve"), true));
  far_added_.push_back(bed->far_home / ".config/autostart/Nolm server.desktop");
  open();
  ASSERT_NO_FATAL_FAILURE(fill_add_dialog("far"));
  ASSERT_TRUE(tools_.evaluate("document.querySelector(\".sv-dialog button[type='submit']\")"
                              ".click() ?? true") == json(true));
  ASSERT_TRUE(
      page_until("window.__labels.includes('Finding the server…')", std::chrono::seconds(90)))
      << tools_.evaluate("window.__labels");
  release_service_manager();
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog') === null", std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.sv-dialog')?.innerText");
  ASSERT_TRUE(connected("far")) << tools_.evaluate("document.querySelector('.sv-tab')?.innerText");
  EXPECT_EQ(tools_.evaluate("window.__labels"),
            json::array({"Add", "Connecting…", "Finding the server…", "Starting the server…"}));
  EXPECT_EQ(tools_.evaluate(row_of("far") + ".querySelector('.sv-detail').textContent"),
            json("SSH · nolmfar@127.••••"));
  // Only the masked login is shown.
  EXPECT_EQ(tools_.evaluate("document.querySelector('.sv-tab').innerText.includes('127.0.0.1')"),
            json(false));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(DesktopOverSsh, ANewHostKeyShowsItsFingerprintAndTrustingItConnects) {
  fs::remove(bed->known_hosts());
  // The fingerprint as the server's own ssh-keygen prints it.
  std::istringstream printed(nolm::testing::run_text(
      "ssh-keygen -lf '" + (bed->sshd_dir / "host_key.pub").string() + "'"));
  std::string bits, fingerprint;
  printed >> bits >> fingerprint;
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
  open();
  ASSERT_NO_FATAL_FAILURE(fill_add_dialog("keyed"));
  ASSERT_TRUE(tools_.evaluate("document.querySelector(\".sv-dialog button[type='submit']\")"
                              ".click() ?? true") == json(true));
  const std::string trust =
      "[...document.querySelectorAll('.sv-dialog')].find((d) => "
      "d.querySelector('.sv-fingerprint'))";
  ASSERT_TRUE(page_until(trust + " !== undefined", std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.sv-dialog')?.innerText");
  EXPECT_EQ(tools_.evaluate(trust + ".querySelector('#sv-trust-title')?.textContent"),
            json("Is this the right server?"));
  EXPECT_EQ(tools_.evaluate(trust + ".querySelector('.sv-fingerprint').textContent"),
            json(fingerprint));
  EXPECT_EQ(tools_.evaluate(trust + ".innerText.includes('ssh-keygen -lf "
                                    "/etc/ssh/ssh_host_ed25519_key.pub')"),
            json(true))
      << tools_.evaluate(trust + ".innerText");
  ASSERT_EQ(tools_.evaluate("(() => { const b = [..." + trust +
                            ".querySelectorAll('button')].find((x) => x.textContent === "
                            "'Trust and connect'); b?.click(); return !!b; })()"),
            json(true));
  // Trusting retries the add, which connects.
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog') === null", std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.sv-dialog')?.innerText");
  EXPECT_TRUE(connected("keyed")) << tools_.evaluate(
      "document.querySelector('.sv-tab')?.innerText");
  EXPECT_NE(nolm::testing::read_file(bed->known_hosts()).find("ssh-ed25519"), std::string::npos);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(DesktopOverSsh, AFarUserWithoutNolmOpensTheInstallDialogWhichSurveysTheMachine) {
  fs::rename(bed->far_home / ".local/bin/nolm", bed->far_home / "nolm.away");
  // git hidden from the far shell (a file it cannot run), inside the bed's
  // own mount namespace.
  ASSERT_EQ(ssh_bed::shell("mount --bind /dev/null /usr/bin/git"), "exit 0\n");
  git_hidden_ = true;
  open();
  ASSERT_NO_FATAL_FAILURE(fill_add_dialog("bare"));
  ASSERT_TRUE(tools_.evaluate("document.querySelector(\".sv-dialog button[type='submit']\")"
                              ".click() ?? true") == json(true));
  const std::string install = "document.querySelector('.sv-install')";
  const auto title = [&] {
    return tools_.evaluate("document.querySelector('#sv-install-title')?.textContent");
  };
  ASSERT_TRUE(
      page_until(install + "?.getAttribute('data-step') === 'picking'", std::chrono::seconds(90)))
      << tools_.evaluate("document.querySelector('.sv-dialog')?.innerText");
  // Linux, and git missing with no admin rights: the command to run there.
  EXPECT_EQ(title(), json("Install Nolm on bare"));
  EXPECT_EQ(tools_.evaluate(install + ".querySelector('p').textContent"),
            json("Nolm isn't on bare yet. It has to be installed there."));
  EXPECT_EQ(tools_.evaluate(install + ".querySelector('.sv-git p')?.textContent"),
            json("Nolm needs git, and installing it there takes admin rights. Run this on the "
                 "server, then look again:"));
  EXPECT_EQ(tools_.evaluate(install + ".querySelector('.sv-git').innerText.includes(" +
                            js("sudo sh -c 'apt-get update && apt-get install -y git'") + ")"),
            json(true))
      << tools_.evaluate(install + ".innerText");

  // git back, looked at again: listed as installed.
  ASSERT_EQ(ssh_bed::shell("umount /usr/bin/git"), "exit 0\n");
  git_hidden_ = false;
  ASSERT_TRUE(click_text(".sv-install", "Look again"));
  EXPECT_TRUE(page_until(install + "?.querySelector('.sv-git') === null && [..." + install +
                         ".querySelectorAll('.sv-tool')].some((t) => t.textContent === "
                         "'gitInstalled')"))
      << tools_.evaluate(install + "?.innerText");
  ASSERT_TRUE(click_text(".sv-dialog", "Cancel"));
  EXPECT_TRUE(page_until("document.querySelector('.sv-dialog') === null"));
  // Nothing was added.
  EXPECT_EQ(tools_.evaluate("[...document.querySelectorAll('.sv-row')].map((r) => "
                            "r.getAttribute('data-server')).filter((id) => id !== 'local')"),
            json::array());
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(DesktopOverSsh, ClosingTheAddDialogWhileItConnectsCancelsThatAddAndItsAnswerChangesNothing) {
  // The check waits on the far side's service manager, which is never let go.
  ASSERT_NO_FATAL_FAILURE(far_service_manager());
  open();
  ASSERT_NO_FATAL_FAILURE(fill_add_dialog("late"));
  // The page's calls to the shell and their answers, as the page sends them.
  ASSERT_EQ(tools_.evaluate(
                "(async () => { const s = await window.__nolmShell; window.__sent = [];"
                " window.__answered = []; const call = s.call.bind(s);"
                " s.call = (id, name, args) => { if (name.includes('add_server') || name === "
                "'add_ssh_server') window.__sent.push({id, name, args: JSON.parse(args)});"
                " call(id, name, args); };"
                " s.answered.connect((id, ok, text) => window.__answered.push({id, ok, text}));"
                " return true; })()"),
            json(true));
  ASSERT_TRUE(tools_.evaluate("document.querySelector(\".sv-dialog button[type='submit']\")"
                              ".click() ?? true") == json(true));
  ASSERT_TRUE(
      page_until("window.__labels.includes('Finding the server…')", std::chrono::seconds(90)))
      << tools_.evaluate("window.__labels");
  ASSERT_TRUE(click_text(".sv-dialog", "Cancel"));
  ASSERT_TRUE(page_until("document.querySelector('.sv-dialog') === null"));
  ASSERT_TRUE(page_until("window.__sent.length === 2"));
  const json sent = tools_.evaluate("window.__sent");
  ASSERT_EQ(sent[0]["name"], "add_ssh_server") << sent;
  EXPECT_EQ(sent[0]["args"]["line"], login());
  ASSERT_EQ(sent[1]["name"], "cancel_add_server") << sent;
  EXPECT_EQ(sent[1]["args"]["ticket"], sent[0]["args"]["ticket"]) << sent;
  EXPECT_TRUE(sent[0]["args"]["ticket"].is_string()) << sent;
  // The abandoned add answers, and nothing comes of it.
  ASSERT_TRUE(page_until("window.__answered.some((a) => a.id === " + sent[0]["id"].dump() + ")",
                         std::chrono::seconds(60)));
  EXPECT_EQ(
      tools_.evaluate("window.__answered.find((a) => a.id === " + sent[0]["id"].dump() + ").ok"),
      json(false));
  EXPECT_EQ(tools_.evaluate("[...document.querySelectorAll('.sv-row')].map((r) => "
                            "r.getAttribute('data-server')).filter((id) => id !== 'local')"),
            json::array());
  EXPECT_EQ(tools_.evaluate("document.querySelector('.sv-dialog')"), json(nullptr));
  EXPECT_FALSE(fs::exists(data_ / "servers.json") &&
               nolm::testing::read_file(data_ / "servers.json").find("late") != std::string::npos);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A task on the far user's server, reached over SSH: with its ssh killed
// (and its sshd down) the task's composer shows the machine reconnecting,
// then "Try again"; switched off, "Turn on", which switches it on. The
// task was never opened here, so the chat area shows the placeholder.
TEST_F(DesktopOverSsh, AFarTaskWhoseSshIsKilledShowsReconnectingThenTryAgainAndOffTurnOn) {
  constexpr const char* kFar = "5500f001";
  store_servers(json::array({{{"id", kFar},
                              {"name", "far"},
                              {"url", ""},
                              {"ssh", {{"dest", "nolmfar@127.0.0.1"}, {"port", bed->port}}}}}));
  open();
  ASSERT_TRUE(registry_connected(kFar)) << app_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(start_far_task(kFar, "s-offline", "say ready"));

  const std::string notice =
      ".session-composer .cmp-slot[data-slot='general'] [data-notice='offline']";
  // Every state the offline notice goes through, in order, each with
  // whether the placeholder pulses then.
  ASSERT_EQ(
      tools_.evaluate(
          "(() => { window.__notice = []; const look = () => {"
          " const n = document.querySelector(" +
          js(notice) +
          ");"
          " const state = !n ? null : n.querySelector(\"[aria-label='Reconnecting']\") ? "
          "'Reconnecting' : (n.querySelector('button')?.textContent ?? 'none');"
          " const away = document.querySelector('.mc-away');"
          " const seen = state && state + (!away ? '' : away.hasAttribute('data-pulsing') ?"
          " ' pulsing' : ' still');"
          " if (seen && window.__notice[window.__notice.length - 1] !== seen) "
          "window.__notice.push(seen); };"
          " new MutationObserver(look).observe(document.body, {subtree: true, childList: true,"
          " characterData: true, attributes: true}); return true; })()"),
      json(true));
  // Opened only once it is away, so its transcript is never read here.
  ASSERT_NO_FATAL_FAILURE(cut_ssh());
  ASSERT_TRUE(click_row("s-offline"));
  ASSERT_TRUE(page_until("document.querySelectorAll('.mc-away .mc-exchange').length === 2"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  // It keeps trying (sshd is down): connecting, pulsing, then given up
  // for now, still.
  ASSERT_TRUE(
      page_until("(() => { const n = window.__notice; const r = n.indexOf('Reconnecting "
                 "pulsing'); return r >= 0 && n.indexOf('Try again still', r) > r; })()",
                 std::chrono::seconds(120)))
      << tools_.evaluate("window.__notice");
  EXPECT_TRUE(page_until("document.querySelector(" + js(notice + " .cmp-notice-text") +
                         ")?.textContent.startsWith('far · ') === true"))
      << tools_.evaluate("document.querySelector(" + js(notice) + ")?.textContent");

  EXPECT_EQ(tools_.evaluate(shell_call("set_server_on", {{"id", kFar}, {"on", false}}))
                .value("ok", false),
            true);
  ASSERT_TRUE(page_until("document.querySelector(" + js(notice + " button") +
                         ")?.textContent === 'Turn on'"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(notice + " .cmp-notice-text") +
                            ").textContent"),
            json("far · turned off"));
  // Back with its sshd: "Turn on" connects it again, and the notice goes.
  ASSERT_TRUE(bed->start_sshd());
  ASSERT_TRUE(tools_.evaluate("document.querySelector(" + js(notice + " button") +
                              ").click() ?? true") == json(true));
  EXPECT_TRUE(registry_connected(kFar)) << app_->stderr_text();
  EXPECT_TRUE(
      page_until("document.querySelector(" + js(notice) + ") === null", std::chrono::seconds(90)));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A sandbox machine of the boat service on the SSH bed: the far server is
// the sandbox (the bed's sshd sets BOAT_ID), "Host sb" in the near
// ~/.ssh/config leads to it, the fake boat sits where the app looks for it
// and the sandbox service is the test's HTTPS fixture.
class DesktopSandbox : public DesktopOverSsh {
 protected:
  static constexpr const char* kSb = "5b000001";
  static constexpr const char* kBoatId = "bx_23456789";

  void SetUp() override {
    DesktopOverSsh::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_.emplace(scratch_.path());
    const fs::path home = bed->near_home;
    fs::create_directories(home / ".ascii/bin");
    nolm::testing::write_file(tool(), "#!/bin/sh\nexec python3 '" + std::string(NOLM_SOURCE_DIR) +
                                          "/tests/peers/fake_boat/boat.py' \"$0\" \"$@\"\n");
    fs::permissions(tool(), fs::perms::owner_all);
    fs::create_directories(home / ".config/ascii/boat");
    nolm::testing::write_file(home / ".config/ascii/boat/config.json", R"({"token":"boat-token"})");
    nolm::testing::write_file(home / ".ssh/config", "Host sb\n  HostName 127.0.0.1\n  Port " +
                                                        std::to_string(bed->port) +
                                                        "\n  User nolmfar\n");
    nolm::testing::write_file(data_ / "settings.json",
                              json{{"boatApi", service_->url() + "/api/v1"}}.dump());
    std::string key = nolm::testing::read_file(bed->sshd_dir / "host_key.pub");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    // A resume brings the login up to date with the service: the same place.
    service_->answer("POST", std::string("/api/v1/sandboxes/") + kBoatId + "/sshkey",
                     {.body = json{{"hostKey", key}, {"sshEndpoint", endpoint()}}.dump()});
    store_servers(json::array({{{"id", kSb},
                                {"name", "sb"},
                                {"url", ""},
                                {"ssh", {{"dest", "sb"}}},
                                {"boat", {{"id", kBoatId}, {"endpoint", endpoint()}}}}}));
  }
  void TearDown() override {
    if (!bed) return;
    DesktopOverSsh::TearDown();
    // The near home is the bed's, for every test of this program.
    const fs::path home = bed->near_home;
    fs::remove_all(home / ".ascii");
    fs::remove_all(home / ".config/ascii");
    fs::remove(home / ".ssh/config");
  }
  void open_sandbox() {
    open_window(
        {{"HOME", bed->near_home.string()}, {"SSL_CERT_FILE", service_->certificate().string()}});
  }

  fs::path tool() const { return bed->near_home / ".ascii/bin/boat"; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(bed->port); }
  void tool_state(const json& state) {
    const fs::path tmp = tool().string() + ".state.tmp";
    nolm::testing::write_file(tmp, state.dump());
    fs::rename(tmp, tool().string() + ".state");
  }
  json running(std::optional<std::string> archive_after = std::nullopt) const {
    json sandbox = {{"state", "running"}, {"sshEndpoint", endpoint()}};
    if (archive_after) sandbox["archiveAfter"] = *archive_after;
    return {{"out", json{{"sandbox", sandbox}}.dump()}};
  }
  static json stopped() { return {{"out", R"({"sandbox":{"state":"stopped"}})"}}; }
  std::vector<std::string> tool_calls(const std::string& command) const {
    std::vector<std::string> out;
    const fs::path calls = tool().string() + ".calls";
    if (!fs::exists(calls)) return out;
    std::istringstream in(nolm::testing::read_file(calls));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(command + "|")) out.push_back(line);
    return out;
  }
  // RFC 3339 UTC, `ahead` from now.
  static std::string utc_in(std::chrono::seconds ahead) {
    const std::time_t at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
  }

  // The sandbox connected with a task of its own, then stopped under the
  // window; `resume` is what the tool does when asked to resume it.
  void stopped_with_a_task(const std::string& session, const json& resume) {
    tool_state({{"info", running()}});
    open_sandbox();
    ASSERT_TRUE(registry_connected(kSb)) << app_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(start_far_task(kSb, session, "say ready"));
    tool_state({{"info", stopped()}, {"resume", resume}});
    ASSERT_NO_FATAL_FAILURE(cut_ssh());
    ASSERT_TRUE(click_row(session));
    ASSERT_TRUE(page_until("document.querySelector(" + js(kPending) +
                               ")?.textContent.startsWith('sb is stopped') === true",
                           std::chrono::seconds(90)))
        << tools_.evaluate("document.querySelector('.session-composer')?.innerText");
  }

  static constexpr const char* kPending =
      ".session-composer .cmp-slot[data-slot='pending'] [data-notice='sandbox']";
  json held() {
    return json::parse(
        tools_.evaluate("localStorage.getItem('ulo.boatHeld') ?? '[]'").get<std::string>());
  }

  std::optional<nolm::peers::HttpsFixture> service_;
};

// Stopped: the notice and "Resume". A message to it is held (the
// placeholder draws it queued), resumes the sandbox and then goes.
TEST_F(DesktopSandbox, AStoppedSandboxHoldsAMessageResumesAndThenItGoes) {
  ASSERT_NO_FATAL_FAILURE(
      stopped_with_a_task("s-held", {{"out", "{}"}, {"then", {{"info", running()}}}}));
  EXPECT_EQ(tools_.evaluate("document.querySelector(" +
                            js(std::string(kPending) + " .cmp-notice-text") + ")?.textContent"),
            json("sb is stopped · Sending a message resumes it."));
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(std::string(kPending) + " button") +
                            ")?.textContent"),
            json("Resume"));
  // The sandbox's own notice takes the general slot's place.
  EXPECT_EQ(
      tools_.evaluate("document.querySelector(\".session-composer [data-notice='offline']\")"),
      json(nullptr));
  ASSERT_TRUE(page_until("document.querySelectorAll('.mc-away .mc-exchange').length === 2"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  // The sandbox is back under its sshd, but stopped until it is resumed.
  ASSERT_TRUE(bed->start_sshd());
  ASSERT_NO_FATAL_FAILURE(watch_texts("__held", ".mc-away .mc-held .mc-held-text"));
  ASSERT_NO_FATAL_FAILURE(watch_texts("__pending", std::string(kPending) + " .cmp-notice-text"));
  ASSERT_NO_FATAL_FAILURE(send_in_session("wake and go"));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.tl-text, .tl-final')].some((e) => "
                 "e.textContent.includes('echo: wake and go'))",
                 std::chrono::seconds(120)))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText") << "\n"
      << tools_.evaluate("window.__pending");
  EXPECT_EQ(tools_.evaluate("window.__held"), json::array({"wake and go"}));
  EXPECT_EQ(tools_.evaluate(
                "window.__pending.includes("
                "\"Resuming sb · This can take a few minutes. Messages go when it's back.\")"),
            json(true))
      << tools_.evaluate("window.__pending");
  EXPECT_EQ(tool_calls("resume"), (std::vector<std::string>{"resume|bx_23456789|--json"}));
  // Delivered: nothing is held any more, and the notices are gone. The
  // send's answer lets the held message go, and the agent's reply can be
  // shown before that answer comes.
  EXPECT_TRUE(page_until("(localStorage.getItem('ulo.boatHeld') ?? '[]') === '[]'")) << held();
  EXPECT_TRUE(page_until("document.querySelector(" + js(kPending) + ") === null"))
      << tools_.evaluate("document.querySelector(" + js(kPending) + ")?.textContent");
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A message held while the sandbox resumes, and the window closed before it
// went: the next window puts it back into that task's composer and keeps
// it no longer, so the window after that does not put it back again.
TEST_F(DesktopSandbox, AMessageHeldAcrossARestartComesBackIntoItsComposerOnce) {
  // The resume never ends while the window lives.
  ASSERT_NO_FATAL_FAILURE(stopped_with_a_task("s-kept", {{"sleep", 3600}, {"out", "{}"}}));
  ASSERT_NO_FATAL_FAILURE(send_in_session("keep me"));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('.mc-held-text')].some((e) => "
                 "e.textContent === 'keep me')"))
      << tools_.evaluate("document.querySelector('.session-page')?.innerText");
  ASSERT_TRUE(eventually([&] { return tool_calls("resume").size() == 1; }));
  ASSERT_EQ(held().size(), 1u) << held();
  EXPECT_EQ(held()[0].value("key", ""), "s-kept") << held();
  // Kept in the data directory, not in the engine's local storage, which
  // Qt WebEngine 6.4 now and then loses over a restart.
  const fs::path stored = data_ / "page-storage.json";
  ASSERT_TRUE(eventually([&] {
    return nolm::testing::read_file(stored).find("keep me") != std::string::npos;
  })) << nolm::testing::read_file(stored);
  ASSERT_NO_FATAL_FAILURE(quit_window());

  const std::string field = ".session-composer .cmp-field";
  const auto reopen = [&] {
    open_sandbox();
    ASSERT_TRUE(page_until("document.querySelector(" + js(session_row("s-kept")) + ") !== null",
                           std::chrono::seconds(90)))
        << tools_.evaluate("document.body.innerText");
    ASSERT_TRUE(click_row("s-kept"));
    ASSERT_TRUE(page_until("document.querySelector(" + js(field) + ") !== null"));
  };
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(field) + ").value"), json("keep me"));
  EXPECT_EQ(held(), json::array());
  ASSERT_NO_FATAL_FAILURE(quit_window());

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(tools_.evaluate("document.querySelector(" + js(field) + ").value"), json(""));
  EXPECT_EQ(held(), json::array());
  // Nothing was sent again on its own.
  EXPECT_EQ(tool_calls("resume").size(), 1u);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// With the keep-alive on and a task running there, a sandbox that warns of
// its stop is extended once for that stop time, and again when it warns of
// a later one.
TEST_F(DesktopSandbox, TheKeepAliveExtendsOncePerStopTimeAndAgainForALaterOne) {
  const std::string first = utc_in(std::chrono::minutes(5));
  const std::string later = utc_in(std::chrono::minutes(8));
  // The first extension moves the stop; the second leaves it.
  tool_state(
      {{"info", running(first)},
       {"extend",
        {{"out", "{}"}, {"then", {{"info", running(later)}, {"extend", {{"out", "{}"}}}}}}}});
  open_sandbox();
  ASSERT_EQ(tools_.evaluate("localStorage.setItem('ulo.boat', JSON.stringify({minutes: 120, auto: "
                            "true, offered: true})); location.reload(); true"),
            json(true));
  ASSERT_TRUE(
      page_until("document.readyState === 'complete' && "
                 "document.querySelector('.new-task') !== null"));
  ASSERT_TRUE(registry_connected(kSb)) << app_->stderr_text();
  // Warned, but no work there yet: nothing is extended.
  ASSERT_TRUE(eventually([&] {
    const json listed = tools_.evaluate(shell_call("list_servers", json::object()));
    for (const auto& s : listed.value("value", json::array()))
      if (s.value("id", "") == kSb) return s.value("boat", json::object()).value("warning", false);
    return false;
  })) << tools_.evaluate(shell_call("list_servers", json::object()));
  EXPECT_EQ(tool_calls("extend"), std::vector<std::string>{});

  // The page's keep-alive calls, and the names in each server list it is
  // given (its own handler runs first), as they happen.
  ASSERT_EQ(
      tools_.evaluate("(async () => { const s = await window.__nolmShell; window.__extends = [];"
                      " window.__names = []; const call = s.call.bind(s);"
                      " s.call = (id, name, args) => { if (name === 'extend_boat')"
                      " window.__extends.push(JSON.parse(args)); call(id, name, args); };"
                      " s.event.connect((n, p) => { if (n !== 'servers_changed') return;"
                      " for (const x of JSON.parse(p)) if (x.id === " +
                      js(kSb) +
                      ")"
                      " window.__names.push(x.name); }); return true; })()"),
      json(true));

  // A turn that does not end.
  ASSERT_NO_FATAL_FAILURE(start_far_task(kSb, "s-busy", "hang"));
  const std::vector<std::string> twice{"extend|bx_23456789|--ttl|1800|--json",
                                       "extend|bx_23456789|--ttl|1800|--json"};
  ASSERT_TRUE(
      eventually([&] { return tool_calls("extend").size() >= 2; }, std::chrono::seconds(90)))
      << tools_.evaluate(shell_call("list_servers", json::object()));
  // The second extension left the later stop warned of. A list given to
  // the page after it (a rename's) extends nothing more.
  ASSERT_EQ(tools_.evaluate(shell_call("rename_server", {{"id", kSb}, {"name", "sb two"}}))
                .value("ok", false),
            true);
  ASSERT_TRUE(page_until("window.__names.includes('sb two')")) << tools_.evaluate("window.__names");
  EXPECT_EQ(tools_.evaluate("window.__extends"),
            json::array({{{"id", kSb}, {"minutes", 30}}, {{"id", kSb}, {"minutes", 30}}}));
  EXPECT_EQ(tool_calls("extend"), twice);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nolm::desktop
