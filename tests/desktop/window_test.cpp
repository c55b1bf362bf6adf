// nolm-app's window under Xvfb against a nolm-serve of the test's own, its
// page driven over the DevTools port that only tests set.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "desktop/devtools_client.h"
#include "support/git_repo.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"
#include "support/xvfb.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::start_program_at;
using nolm::testing::TempDir;

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// One page call through the window's shell object: {"ok", "value"}.
std::string shell_call(const std::string& name, const json& args) {
  return "(async () => { const s = await window.__nolmShell; return await new Promise((resolve) => "
         "{"
         " const id = Math.floor(Math.random() * 1e9);"
         " const on = (i, ok, text) => { if (i !== id) return; s.answered.disconnect(on);"
         " resolve({ok, value: JSON.parse(text)}); };"
         " s.answered.connect(on); s.call(id, " +
         json(name).dump() + ", " + json(args.dump()).dump() + "); }); })()";
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home_);
    // The app hands the token only to a private data directory.
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    xvfb_.emplace(scratch_.path());
    display_ = xvfb_->display();
    ASSERT_FALSE(display_.empty()) << xvfb_->output();
    server_.emplace(
        start_program("nolm-serve", {}, environment_with(base_env()), scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
  }

  std::map<std::string, std::optional<std::string>> base_env() const {
    // The project's fake Claude Code first on PATH, for the server's sessions.
    return {
        {"NOLM_HOME", data_.string()},
        {"HOME", user_home_.string()},
        {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")}};
  }

  // Waits for a page expression to be true.
  bool page_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return tools_.evaluate(expression) == json(true); }, limit);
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
      if (method == "Runtime.exceptionThrown") out.push_back(e["params"].dump());
      if (method == "Runtime.consoleAPICalled" && e["params"].value("type", "") == "error")
        out.push_back(e["params"]["args"].dump());
    }
    return out;
  }

  void open_window(std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = base_env();
    for (auto& [k, v] : extra) env[k] = v;
    env["DISPLAY"] = display_;
    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(devtools_port_);
    fs::create_directories(scratch_ / "run");
    fs::permissions(scratch_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env["XDG_RUNTIME_DIR"] = (scratch_ / "run").string();
    app_.emplace(start_program_at(nolm::testing::program_path("nolm-app"), {},
                                  environment_with(env), scratch_ / "app.err", true));
    std::optional<std::string> page;
    ASSERT_TRUE(eventually([&] {
      return (page = tools_.page_address("nolm-app://app")).has_value();
    })) << app_->stderr_text();
    ASSERT_TRUE(tools_.attach(*page));
    ASSERT_TRUE(eventually([&] {
      return tools_.evaluate("document.querySelector('.new-task') !== null") == json(true);
    })) << app_->stderr_text();
  }

  TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path user_home_ = scratch_ / "user";
  std::string display_;
  std::uint16_t devtools_port_ = nolm::testing::free_loopback_port();
  nolm::testing::DevTools tools_{devtools_port_};
  std::optional<nolm::testing::Xvfb> xvfb_;
  std::optional<Program> server_;
  std::optional<Program> app_;
};

TEST_F(DesktopWindow, ShowsTheNewTaskPageAndReachesTheServerThroughTheShell) {
  open_window();
  EXPECT_EQ(tools_.evaluate("document.title"), json("Nolm"));
  EXPECT_EQ(
      tools_.evaluate("document.body.innerText.includes('the desktop shell is not available')"),
      json(false));
  EXPECT_EQ(tools_.evaluate("[window.innerWidth + 8, window.innerHeight + 8]"), json({1200, 800}));
  // Only tests open the port, and the program says what it means.
  EXPECT_NE(app_->stderr_text().find(
                "[desktop] remote debugging on 127.0.0.1:" + std::to_string(devtools_port_) +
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
  fs::create_directories(bin);
  nolm::testing::write_file(bin / "xdg-open",
                            "#!/bin/sh\necho \"$@\" >> " + (scratch_ / "opened").string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  open_window({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  tools_.evaluate(
      "(() => { const a = document.createElement('a'); a.href = 'https://example.invalid/x';"
      " document.body.appendChild(a); a.click(); return true; })()");
  EXPECT_TRUE(
      eventually([&] { return fs::exists(scratch_ / "opened"); }, std::chrono::seconds(20)));
  EXPECT_EQ(slurp(scratch_ / "opened"), "https://example.invalid/x\n");
  EXPECT_EQ(tools_.evaluate("location.href"), json("nolm-app://app/"));
}

TEST_F(DesktopWindow, RunsASessionEndToEndThroughTheWindow) {
  const fs::path repo = scratch_ / "work" / "app";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "README.md", "app\n");
  nolm::testing::write_file(data_ / "projects.json",
                            json::array({{{"path", fs::canonical(repo).string()},
                                          {"name", "app"},
                                          {"space", nullptr},
                                          {"lastSelected", ""}}})
                                .dump());
  open_window();
  ASSERT_FALSE(tools_.send("Runtime.enable").contains("error"));
  // Xvfb has no window manager to give the window focus; the page acts as
  // if it had it.
  ASSERT_FALSE(
      tools_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}).contains("error"));
  // Every event the shell hands the page, as it came.
  ASSERT_EQ(tools_.evaluate("(async () => { const s = await window.__nolmShell; window.__seen = [];"
                            " s.event.connect((n, p) => window.__seen.push([n, JSON.parse(p)]));"
                            " return true; })()"),
            json(true));
  ASSERT_TRUE(
      page_until("document.querySelector('.composer .cmp-project button')?.textContent === 'app'"))
      << tools_.evaluate("document.querySelector('.composer')?.innerText");
  // The composer's focus border has its colour (a color-mix() the engine
  // drops, so only its fallback can give it).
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
  for (const char* type : {"keyDown", "keyUp"}) {
    json key = {{"type", type},
                {"key", "Enter"},
                {"code", "Enter"},
                {"windowsVirtualKeyCode", 13},
                {"nativeVirtualKeyCode", 13}};
    if (std::string(type) == "keyDown") key["text"] = "\r";
    ASSERT_FALSE(tools_.send("Input.dispatchKeyEvent", key).contains("error"));
  }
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

TEST_F(DesktopWindow, ShowSessionFromAnotherClientRaisesTheWindowAndTellsThePage) {
  open_window();
  ASSERT_EQ(tools_.evaluate("(async () => { const s = await window.__nolmShell; window.__seen = [];"
                            " s.event.connect((n, p) => window.__seen.push([n, JSON.parse(p)]));"
                            " return true; })()"),
            json(true));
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

}  // namespace
}  // namespace nolm::desktop
