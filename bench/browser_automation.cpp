// bench-deps: nolm_headless
// bench-programs: nolm nolm-serve
// Figures of the headless build of the browser automation, each beside its
// baseline in the same run, on Debian's Chromium: 200 `nolm browser get
// title` for a session, end to end (the client, the built nolm-serve and its
// Chromium), beside 200 `get title` actions through the automation's entry
// in this process and 200 cdp_calls of document.title on that tab (p50,
// p99); and a snapshot of a 5,000-element page beside evaluating the same
// walk without the page helpers sent with it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/nolm_run.h"
#include "headless/automation.h"
#include "headless/cdp.h"
#include "headless/tab_records.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/source_paths.h"

namespace bench {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace action = nolm::browser::action;

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

template <class F>
Figures timed(int rounds, F&& once) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(us);
}

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The snapshot's walk with nothing but the DOM: every element's tag.
constexpr const char* kBareWalk =
    "(() => { const lines = []; for (const el of document.querySelectorAll('*'))"
    " lines.push(el.tagName.toLowerCase() + ' \"' + (el.innerText || '').slice(0, 80) + '\"');"
    " return lines.join('\\n'); })()";

// The same reads as a session's agent makes them: `nolm browser --session
// {id} get title` against nolm-serve, whose session runs the fake Claude
// Code on a repository of its own. The server's tab shows about:blank, as
// the in-process tab does.
Figures through_the_client(int calls) {
  using namespace nolm::testing;
  const fs::path scratch =
      fs::temp_directory_path() / ("nolm-bench-client-" + std::to_string(getpid()));
  const fs::path home = scratch / "home", repo = scratch / "repo";
  fs::create_directories(home);
  fs::create_directories(scratch / "tmp");
  must(std::system(("git init -q " + repo.string() + " && git -C " + repo.string() +
                    " -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty "
                    "-m first")
                       .c_str()) == 0,
       "git init");
  const std::string bin = fs::path(program_path("nolm")).parent_path().string();
  auto server = start_program(
      "nolm-serve", {},
      environment_with({{"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + bin +
                                     ":" + std::getenv("PATH")},
                        {"NOLM_HOME", home.string()},
                        {"HOME", scratch.string()},
                        {"TMPDIR", (scratch / "tmp").string()}}),
      scratch / "server.err");
  must(server.wait_for_output("listening on", std::chrono::seconds(60)),
       "nolm-serve did not start: " + server.stderr_text());
  auto nolm = [&](const std::vector<std::string>& args) {
    NolmOptions options;
    options.env = {{"NOLM_HOME", home.string()},
                   {"NOLM_ENDPOINT", std::nullopt},
                   {"NOLM_SESSION_ID", std::nullopt},
                   {"HOME", scratch.string()}};
    options.cwd = repo;
    return run_nolm(args, options);
  };
  NolmRun started = nolm({"session", "new", "hello", "--no-worktree", "--title", "Bench"});
  // The socket comes after the line; each look runs nolm.
  if (started.status != 0)
    nolm::testing::eventually(
        [&] {
          started = nolm({"session", "new", "hello", "--no-worktree", "--title", "Bench"});
          return started.status == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  must(started.status == 0, "session new: " + started.err);
  const std::string id = started.out.substr(0, started.out.find('\n'));
  auto idle = [&] {
    NolmRun listed = nolm({"session", "ls", "--all", "--json"});
    for (const json& s : json::parse(listed.out, nullptr, false))
      if (s.is_object() && s.value("sessionId", "") == id)
        return s.value("status", "") != "in_progress";
    return false;
  };
  nolm::testing::eventually(idle, std::chrono::minutes(2), std::chrono::milliseconds(100));
  NolmRun opened = nolm({"browser", "--session", id, "open", "about:blank"});
  must(opened.status == 0, "open: " + opened.err + server.stderr_text());
  auto figures = timed(calls, [&] {
    NolmRun title = nolm({"browser", "--session", id, "get", "title"});
    must(title.status == 0, "get title: " + title.err);
  });
  server.stop();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return figures;
}

}  // namespace bench

int main() {
  using namespace bench;
  using namespace nolm::headless;
  fs::path home = fs::temp_directory_path() / ("nolm-bench-automation-" + std::to_string(getpid()));
  fs::create_directories(home);
  ::setenv("NOLM_HOME", home.c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  const std::string session = "0000aaaa-0000-4000-8000-00000000b002";
  auto& core = automation();
  auto run = [&](nolm::browser::BrowserAction a) {
    return nolm::runtime::block_on(core.drive_browser(session, std::move(a)));
  };

  auto opened = run(action::TabNew{});
  must(opened.has_value(), opened ? "" : "no tab: " + opened.error());
  const auto tab = *core.current_tab(session);
  std::optional<std::string> cdp_session;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (auto& r : table.records)
      if (r.id == tab) cdp_session = r.cdp_session;
  }
  must(cdp_session.has_value(), "the tab is not attached");

  constexpr int kCalls = 200;
  auto through_entry = timed(kCalls, [&] {
    must(run(action::Get{nolm::browser::get::Title{}, std::nullopt}).has_value(), "get title");
  });
  auto through_cdp = timed(kCalls, [&] {
    json params = {{"expression", "document.title"}, {"returnByValue", true}};
    must(nolm::runtime::block_on(cdp_call(session, "Runtime.evaluate", params, cdp_session))
             .has_value(),
         "cdp_call");
  });

  must(run(action::Eval{"for (let i = 0; i < 5000; i++) { const b = "
                        "document.createElement('button'); b.textContent = 'b' + i; "
                        "document.body.appendChild(b); } true"})
           .has_value(),
       "the page of 5,000 elements");
  auto snapshot = timed(20, [&] { must(run(action::Snapshot{}).has_value(), "snapshot"); });
  auto bare = timed(20, [&] {
    must(nolm::runtime::block_on(core.evaluate(tab, kBareWalk)).has_value(), "bare walk");
  });

  auto through_client = through_the_client(kCalls);

  std::printf(
      "nolm browser get title, e2e     p50 %8.0f us  p99 %8.0f us  (ratio p50 %.2f to cdp)\n",
      through_client.p50, through_client.p99, through_client.p50 / through_cdp.p50);
  std::printf("get title through the entry     p50 %8.0f us  p99 %8.0f us\n", through_entry.p50,
              through_entry.p99);
  std::printf("cdp_call of document.title      p50 %8.0f us  p99 %8.0f us  (ratio p50 %.2f)\n",
              through_cdp.p50, through_cdp.p99, through_entry.p50 / through_cdp.p50);
  std::printf("snapshot of 5,000 elements      p50 %8.0f us  p99 %8.0f us\n", snapshot.p50,
              snapshot.p99);
  std::printf("the bare walk, no helpers       p50 %8.0f us  p99 %8.0f us  (ratio p50 %.2f)\n",
              bare.p50, bare.p99, snapshot.p50 / bare.p50);
  close_session_browser(session);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
