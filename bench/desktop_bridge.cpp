// bench-deps: nolm_store nolm_records nolm_runtime Boost::headers
// bench-programs: nolm-app nolm-serve
// The desktop window's bridge beside browser mode's WebSocket, from the same
// page in the same run: list_session_index_items over an index of 5,000
// sessions and get_session_by_id of a 20,000-event session, each timed in
// the page (call to parsed answer), p50 and p99. The window's path is
// QWebChannel → the command table → server_invoke → the app's link to its
// server; the baseline is the page's own bundle in Debian's Chromium at the
// server's address, calling over one WebSocket of its own.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::records::SessionIndexItem;
using nolm::runtime::block_on;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::start_program_at;

// Times two commands from inside two pages that talk to one and the same server: the app's window
// and a headless Chromium. run() seeds the data directory, starts the server on it, opens both
// pages and then evaluates a script in each. timing_script() supplies the loop and the clock,
// while kShellInvoke and socket_invoke() each supply an `invoke` for their own transport, so the
// transport is what differs between the figures. Each script returns its times in milliseconds
// under the command's name, and figures() reduces them to the two percentiles printed.
constexpr int kSessions = 5000;
constexpr int kTurns = 5000;  // four events each
constexpr int kCalls = 40;
// The same id that session_id(0) yields, so the session with the long log is also the first entry
// of the index.
const std::string kLong = "0193f1c2-7a10-7cc4-8a2b-100000000000";

// Adding to a twelve-digit base keeps the last group at twelve digits: 4999 gives 100000004999.
std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

// Fills the data directory before a server runs on it: the index goes through the store, the long
// session's log is written line by line here. A false result makes run() stop before it starts a
// program.
bool seed(const fs::path& home) {
  ::setenv("NOLM_HOME", home.c_str(), 1);
  // NOLM_HOME has to name the new directory before the store forgets the one it knew, so that
  // save_index() and session_log_path() below work in the scratch folder.
  nolm::store::forget_data_dir_for_tests();
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    SessionIndexItem e;
    e.session_id = session_id(i);
    // The remainder spreads the sessions over 40 projects, 125 to each.
    e.cwd = "/home/user/code/project-" + std::to_string(i % 40);
    e.project_path = e.cwd;
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    list.push_back(std::move(e));
  }
  if (!block_on(nolm::store::save_index(std::move(list)))) return false;
  auto log = block_on(nolm::store::session_log_path(kLong));
  if (!log) return false;
  std::ofstream out(*log, std::ios::binary);
  std::uint64_t seq = 0;
  // Wraps a payload in the event envelope. One counter feeds both the id and seq, so turn 2 holds
  // events 8 to 11 and the last event of the log is 19,999. Payloads are spliced in as raw JSON,
  // which holds because the inserted texts contain no quotes or backslashes.
  auto line = [&](const std::string& payload) {
    out << R"({"id":"e)" << seq << R"(","sessionId":")" << kLong
        << R"(","harness":"claude_code","seq":)" << seq
        << R"(,"ts":"2026-01-01T00:00:00.000Z","payload":)" << payload << "}\n";
    ++seq;
  };
  const std::string words(120, 'x');
  for (int t = 0; t < kTurns; ++t) {
    // The started and completed events of a turn carry this same id, which ties the result to its
    // call.
    const std::string call = "c" + std::to_string(t);
    line(R"({"type":"user_message","text":"turn )" + std::to_string(t) + R"("})");
    line(
        R"({"type":"tool_call_started","callId":")" + call +
        R"(","name":"Read","toolType":"other","input":{"file_path":"/w/f.txt"},"rawInput":null,"title":null})");
    line(R"({"type":"tool_call_completed","callId":")" + call + R"(","result":{"text":")" + words +
         R"(","structured":null,"exitCode":0,"durationMs":1,"images":[]}})");
    line(R"({"type":"assistant_text","text":")" + words + R"("})");
  }
  return static_cast<bool>(out);
}

// Bounds each wait for the window, which ends on the page's own state.
constexpr auto kWait = std::chrono::seconds(90);

// The page script that times `calls` of each command with `invoke`, a
// function (cmd, args) → promise of the parsed answer defined before it.
std::string timing_script(const std::string& invoke) {
  // The script is an async function called on the spot, so its value is a promise that evaluate()
  // has to see settled. Calls run strictly one after another, since each is awaited before the
  // next begins. An empty answer throws, so that it cannot pass for a very fast call. The session
  // id goes through dump() to arrive as a quoted JavaScript literal.
  return "(async () => {" + invoke +
         " const out = {};"
         " const cases = [['list_session_index_items', {archived: false}],"
         "   ['get_session_by_id', {sessionId: " +
         json(kLong).dump() +
         "}]];"
         " for (const [cmd, args] of cases) {"
         "   await invoke(cmd, args);"  // warm
         "   const times = [];"
         "   for (let i = 0; i < " +
         std::to_string(kCalls) +
         "; i++) {"
         "     const t0 = performance.now(); const v = await invoke(cmd, args);"
         "     times.push(performance.now() - t0);"
         "     if (v === undefined || v === null) throw new Error(cmd + ' answered nothing');"
         "   }"
         "   out[cmd] = times; }"
         " return out; })()";
}

// Answers come back through a signal and not as a return value, so each call leaves its promise in
// `waiting` under a fresh id and the handler looks it up there; an id it does not know is ignored.
// Both the stringify of the request and the parse of the answer happen before the promise
// resolves, so both count in the measured time.
const std::string kShellInvoke =
    " const s = await window.__nolmShell; const waiting = new Map(); let next = 1;"
    " s.answered.connect((id, ok, text) => { const w = waiting.get(id); if (!w) return;"
    "   waiting.delete(id); const v = JSON.parse(text); ok ? w.resolve(v) : w.reject(new "
    "Error(text)); });"
    " const invoke = (cmd, args) => new Promise((resolve, reject) => { const id = next++;"
    "   waiting.set(id, {resolve, reject});"
    "   s.call(id, 'server_invoke', JSON.stringify({server: 'local', cmd, args})); });";

// The first message after opening carries the token, and a temporary onmessage takes the first
// frame back as the signal to go on. The lasting handler replaces it before any command is sent,
// so the handshake stays outside the timed calls. Later frames are matched by id; the mere
// presence of an `err` key, whatever its value, rejects the call.
std::string socket_invoke(std::uint16_t port, const std::string& token) {
  return " const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
         "'); const waiting = new Map(); let next = 1;"
         " await new Promise((resolve, reject) => { ws.onerror = reject; ws.onopen = () => {"
         "   ws.send(JSON.stringify({v: 1, token: " +
         json(token).dump() +
         "}));"
         "   ws.onmessage = () => resolve(); }; });"
         " ws.onmessage = (m) => { const f = JSON.parse(m.data); const w = waiting.get(f.id);"
         "   if (!w) return; waiting.delete(f.id); 'err' in f ? w.reject(new "
         "Error(JSON.stringify(f.err))) : w.resolve(f.ok); };"
         " const invoke = (cmd, args) => new Promise((resolve, reject) => { const id = next++;"
         "   waiting.set(id, {resolve, reject}); ws.send(JSON.stringify({id, cmd, args})); });";
}

struct Figures {
  double p50 = 0, p99 = 0;
};
// Takes the times by value because it sorts them. The list must not be empty, as size() - 1 would
// wrap around.
Figures figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    // Picks the nearest rank without interpolating. With 40 times, p50 is index 0.5 * 39 + 0.5 =
    // 20 and p99 is 38.61 + 0.5, cut to 39: the slowest call of all.
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(q * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99)};
}

// Returns the exit code. Locals are destroyed in reverse order, so Chromium and the app go before
// the display and the server they use.
int run() {
  // Goes last, after the programs that write in it.
  const nolm::testing::TempDir folder;
  const fs::path& scratch = folder.path();
  const fs::path home = scratch / "data";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  fs::create_directories(scratch / "user");
  if (!seed(home)) {
    std::fprintf(stderr, "could not seed the data directory\n");
    return 1;
  }
  // HOME points into the scratch folder too, which keeps the user's own settings out of the run.
  std::map<std::string, std::optional<std::string>> env = {{"NOLM_HOME", home.string()},
                                                           {"HOME", (scratch / "user").string()}};
  Program server = start_program_at(nolm::testing::program_path("nolm-serve"), {},
                                    environment_with(env), scratch / "serve.err", true);
  // The token and port files are read just below, so the server has to be up first.
  if (!server.wait_for_output("listening on", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.stderr_text().c_str());
    return 1;
  }
  // Trailing newlines are stripped next, because they would otherwise be sent as part of the
  // token.
  std::string token = nolm::testing::slurp(home / "serve-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(nolm::testing::slurp(home / "serve-port")));

  nolm::testing::Xvfb xvfb(scratch);
  nolm::testing::DevTools window(nolm::testing::free_loopback_port());
  std::optional<Program> app;
  const auto opened = nolm::testing::open_app_window(app, window,
                                                     {.env = env,
                                                      .display = xvfb.display(),
                                                      .scratch = scratch,
                                                      .limit = std::chrono::seconds(90)});
  if (!opened) {
    std::fprintf(stderr, "the window did not open: %s\n%s\n", opened.error().c_str(),
                 app->stderr_text().c_str());
    return 1;
  }

  const std::uint16_t browser_tools = nolm::testing::free_loopback_port();
  // A profile directory of its own keeps this Chromium from handing the address over to an
  // instance that is already running.
  Program chromium = start_program_at(
      "/usr/bin/chromium",
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (scratch / "chromium").string(),
       "--remote-debugging-port=" + std::to_string(browser_tools),
       "http://127.0.0.1:" + std::to_string(port) + "/"},
      environment_with({{"HOME", (scratch / "user").string()}}), scratch / "chromium.err", true);
  nolm::testing::DevTools browser(browser_tools);
  std::optional<std::string> page;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  // The order of the three conditions matters: `page` is filled by the first wait and dereferenced
  // only once that has succeeded, and the document's state can be asked only after attaching.
  if (!nolm::testing::eventually([&] { return (page = browser.page_address(address)).has_value(); },
                                 kWait) ||
      !browser.attach(*page) ||
      !nolm::testing::eventually(
          [&] { return browser.evaluate("document.readyState") == json("complete"); }, kWait)) {
    std::fprintf(stderr, "the browser page did not open:\n%s\n", chromium.stderr_text().c_str());
    return 1;
  }

  // The window's run ends before the browser's begins, so the two do not compete for the server.
  json through_window = window.evaluate(timing_script(kShellInvoke));
  json through_socket = browser.evaluate(timing_script(socket_invoke(port, token)));
  // A good result has the command names as its keys, so an `error` key marks a failed run. The
  // dumps are cut to 2,000 characters to keep the message readable.
  if (through_window.contains("error") || through_socket.contains("error")) {
    std::fprintf(stderr, "a timing run failed:\nwindow: %s\nsocket: %s\n",
                 through_window.dump().substr(0, 2000).c_str(),
                 through_socket.dump().substr(0, 2000).c_str());
    return 1;
  }
  std::printf("%d calls each, milliseconds from the call to its parsed answer in the page\n",
              kCalls);
  std::printf("%-26s %-10s %9s %9s %9s %9s %7s\n", "command", "", "bridge", "", "websocket", "",
              "ratio");
  std::printf("%-26s %-10s %9s %9s %9s %9s %7s\n", "", "", "p50", "p99", "p50", "p99", "p50");
  for (const char* cmd : {"list_session_index_items", "get_session_by_id"}) {
    Figures w = figures(through_window[cmd].get<std::vector<double>>());
    Figures s = figures(through_socket[cmd].get<std::vector<double>>());
    // The ratio compares medians: 30 ms over the bridge against 20 ms over the socket prints
    // 1.50x. A socket median of zero prints 0.00x in place of a division by zero.
    std::printf("%-26s %-10s %9.1f %9.1f %9.1f %9.1f %6.2fx\n", cmd, "", w.p50, w.p99, s.p50, s.p99,
                s.p50 > 0 ? w.p50 / s.p50 : 0.0);
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main() { return bench::run(); }
