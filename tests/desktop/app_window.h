#pragma once
// nolm-app's window on a test's own X display, its page reached over the
// DevTools port that only tests set, and Debian's headless Chromium beside
// it for the page in browser mode.

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "desktop/devtools_client.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/loopback_ports.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"

namespace nolm::testing {

struct AppWindowStart {
  // The program's own variables; the window's are added to them.
  std::map<std::string, std::optional<std::string>> env;
  std::string display;
  // Holds "app.err" and the runtime folder.
  std::filesystem::path scratch;
  std::string program = program_path("nolm-app");
  // Bounds each of the waits, which end on the page's own state.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  // Chromium switches beside the window's own (a benchmark's page reading
  // another origin).
  std::string chromium_flags;
  // Whether the start turns the web engine's sandbox off itself (the tests
  // run as root, where the engine will not have one); else the window decides.
  bool sandbox_off = true;
};

// A data directory of the app's: private (the app hands its token only to
// such a one), and its welcome bot made and removed, so that the window
// starts on the new-task page rather than on a bot's home.
inline void private_app_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::filesystem::create_directories(home / "bots");
  write_file(home / "bots" / ".nolm-bot-made", "");
}

// The variables of the app and its server on the data directory `home`,
// with the user's own folders in `user_home`. The fakes' folder (by default
// the project's fake Claude Code) holds the only agents on PATH: the machine's own
// (the lookup probes each it finds) stay out of sight; the release hosts are
// a loopback port nothing listens on, so no test reaches out.
inline std::map<std::string, std::optional<std::string>> app_env(
    const std::filesystem::path& home, const std::filesystem::path& user_home,
    const std::string& fakes = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude") {
  auto env = no_agents_env(user_home.parent_path() / "no-agents", user_home, fakes);
  env.insert({{"NOLM_HOME", home.string()},
              {"HOME", user_home.string()},
              {"XDG_CONFIG_HOME", (user_home / ".config").string()},
              {"NOLM_NO_ANALYTICS", "1"},
              {"NOLM_AGENT_SOURCES", "http://127.0.0.1:9"}});
  return env;
}

// The text of a project list that holds the folder `repo` as "app".
inline std::string app_project_list(const std::filesystem::path& repo) {
  return nlohmann::json::array({{{"path", std::filesystem::canonical(repo).string()},
                                 {"name", "app"},
                                 {"space", nullptr},
                                 {"lastSelected", ""}}})
      .dump();
}

// A git checkout at `repo` with one commit, listed as the project "app" in
// the data directory `home`.
inline void app_project(const std::filesystem::path& home, const std::filesystem::path& repo) {
  init_repo(repo);
  commit_file(repo, "README.md", "app\n");
  write_file(home / "projects.json", app_project_list(repo));
}

// A query value in application/x-www-form-urlencoded form.
inline std::string form_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The window's address of a file on the machine `server`.
inline std::string remote_file_url(const std::string& server, const std::string& path) {
  return "nolmserver://localhost/?server=" + server + "&path=" + form_escape(path);
}

// Starts the program into `app` (its own process group) with Chromium's
// sandbox (unless told not to) and GPU off, DevTools on `tools`' port and a 0700 runtime folder,
// attaches `tools` to the page and waits for its new-task screen. The error
// names the step that failed; `app` holds the program either way, for its
// standard error.
//
// The port is only free when it was chosen: a program that took it meanwhile
// (another test's window among them) leaves this window without DevTools and
// `tools` talking to that program. So the page is looked up only once this
// window said it listens there, and a window that lost its port is started
// again on another.
inline std::expected<void, std::string> open_app_window(std::optional<Program>& app,
                                                        DevTools& tools,
                                                        const AppWindowStart& start) {
  auto env = start.env;
  env["DISPLAY"] = start.display;
  env["QTWEBENGINE_DISABLE_SANDBOX"] =
      start.sandbox_off ? std::optional<std::string>("1") : std::nullopt;
  env["QTWEBENGINE_CHROMIUM_FLAGS"] =
      "--disable-gpu" + (start.chromium_flags.empty() ? "" : " " + start.chromium_flags);
  const auto run = start.scratch / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  env["XDG_RUNTIME_DIR"] = run.string();
  for (int attempt = 1;; ++attempt) {
    const std::string at = "127.0.0.1:" + std::to_string(tools.port());
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = at;
    // The file is appended to: only what this start wrote counts.
    const std::size_t from = slurp(start.scratch / "app.err").size();
    app.emplace(start_program_at(start.program, {}, environment_with(env),
                                 start.scratch / "app.err", true));
    const std::string listening = "Try pointing a Chromium-based browser to http://" + at + "\n";
    const std::string lost = "Cannot start http server for devtools.";
    bool held = false;
    bool gone = false;
    eventually(
        [&] {
          const std::string all = app->stderr_text();
          const std::string err = all.size() > from ? all.substr(from) : "";
          held = err.find(listening) != std::string::npos;
          gone = err.find(lost) != std::string::npos;
          return held || gone || app->wait(std::chrono::milliseconds(0)) != -1;
        },
        start.limit);
    if (held) break;
    if (!gone && app->wait(std::chrono::milliseconds(0)) != -1)
      return std::unexpected("the window ended before it opened its DevTools port " + at);
    if (attempt == 3 || !gone)
      return std::unexpected("the window did not open its DevTools port " + at);
    app.reset();
    tools.use_port(free_loopback_port());
  }
  std::optional<std::string> page;
  if (!eventually([&] { return (page = tools.page_address("nolm-app://app")).has_value(); },
                  start.limit))
    return std::unexpected("the window's page was not listed on its DevTools port");
  if (!tools.attach(*page)) return std::unexpected("the window's page could not be attached");
  if (!eventually(
          [&] {
            return tools.evaluate("document.querySelector('.new-task') !== null") ==
                   nlohmann::json(true);
          },
          start.limit))
    return std::unexpected("the window's page did not show the new task screen");
  return {};
}

// The window's profile marked onboarded and past the sign-in, and the page
// loaded again with them: no first-run screen covers it (under one, the page
// quits without asking).
inline std::expected<void, std::string> past_first_run(
    DevTools& tools, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const nlohmann::json set = tools.evaluate(
      "localStorage.setItem('nolm.onboarded', JSON.stringify('1'));"
      " localStorage.setItem('nolm.signInSkipped', JSON.stringify('1'));"
      " location.reload(); true");
  if (set != nlohmann::json(true))
    return std::unexpected("the page did not take the first-run marks: " + set.dump());
  if (!eventually(
          [&] {
            return tools.evaluate(
                       "document.readyState === 'complete' && "
                       "document.querySelector('.new-task') !== null") == nlohmann::json(true);
          },
          limit))
    return std::unexpected("the page, loaded again, did not show the new task screen");
  return {};
}

struct ChromiumStart {
  // Its profile, made here; DevTools says its port in it.
  std::filesystem::path profile;
  std::filesystem::path home;  // its HOME
  // Its standard error.
  std::filesystem::path err;
  std::string window_size = "1200,800";
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// Debian's Chromium, headless, into `chromium` (its own process group) with
// DevTools on a port of its choosing, read from its profile; `tools` is
// attached to its blank page. The error names the step that failed.
inline std::expected<void, std::string> open_headless_chromium(std::optional<Program>& chromium,
                                                               DevTools& tools,
                                                               const ChromiumStart& start) {
  std::filesystem::create_directories(start.profile);
  chromium.emplace(start_program_at(
      "/usr/bin/chromium",
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--window-size=" + start.window_size, "--remote-debugging-port=0",
       "--user-data-dir=" + start.profile.string(), "about:blank"},
      environment_with({{"HOME", start.home.string()}}), start.err, true));
  std::smatch port;
  std::string said;
  if (!eventually(
          [&] {
            said = slurp(start.profile / "DevToolsActivePort");
            return std::regex_search(said, port, std::regex("^([0-9]+)\n"));
          },
          start.limit))
    return std::unexpected("Chromium did not open DevTools: " + chromium->stderr_text());
  tools.use_port(static_cast<std::uint16_t>(std::stoi(port[1].str())));
  std::optional<std::string> page;
  if (!eventually([&] { return (page = tools.page_address("about:blank")).has_value(); },
                  start.limit))
    return std::unexpected("Chromium lists no page");
  if (!tools.attach(*page)) return std::unexpected("Chromium's page could not be attached");
  return {};
}

// The page as drawn, as PNG bytes; none when DevTools gave no picture.
inline std::optional<std::string> screenshot_png(DevTools& tools) {
  const nlohmann::json shot = tools.send("Page.captureScreenshot", {{"format", "png"}});
  if (!shot.contains("data") || !shot["data"].is_string()) return std::nullopt;
  auto png = base64_decode(shot["data"].get<std::string>());
  if (!png) return std::nullopt;
  return std::move(*png);
}

// One page call through the window's shell object, as an expression whose
// value is {"ok", "value"}.
inline std::string shell_call(const std::string& name, const nlohmann::json& args) {
  return "(async () => { const s = await window.__nolmShell; return await new Promise((resolve) => "
         "{ const id = Math.floor(Math.random() * 1e9);"
         " const on = (i, ok, text) => { if (i !== id) return; s.answered.disconnect(on);"
         " resolve({ok, value: JSON.parse(text)}); };"
         " s.answered.connect(on); s.call(id, " +
         nlohmann::json(name).dump() + ", " + nlohmann::json(args.dump()).dump() + "); }); })()";
}

// The programs named `program` (by their executable's name, their Chromium
// children left out) running on the data directory `home`.
inline std::vector<pid_t> programs_on(const std::filesystem::path& home,
                                      const std::string& program) {
  std::vector<pid_t> out;
  const std::string wanted = "NOLM_HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read; it is none of them.
    try {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec).filename() != program) continue;
      if (slurp(entry.path() / "cmdline").find("--type=") != std::string::npos) continue;
      const std::string env = std::string(1, '\0') + slurp(entry.path() / "environ");
      if (env.find(std::string(1, '\0') + wanted + '\0') != std::string::npos)
        out.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace nolm::testing
