#pragma once
// nolm-app's window on a test's own X display, its page reached over the
// DevTools port that only tests set.

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/devtools_client.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"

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
};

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
// sandbox and GPU off, DevTools on `tools`' port and a 0700 runtime folder,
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
  env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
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
