/*
 * Lets tests of the embedded browser run without a window or a real Chromium. A task posted to the
 * thread here runs before the post returns, and what it asks of the driver is written down as one
 * line of text per call, in call order. A test fills the registry with add_live_tab, runs a
 * command and then compares the lines, reading placements apart from the other calls. Reading
 * removes lines, so each check sees only what came since the last one.
 */
#pragma once
// A scratch browser folder, a main thread that runs each task at once, and a
// Chromium stand-in that records what the pane's tasks ask of it.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/tab_store.h"
#include "events/event_sink.h"
#include "support/temp_dir.h"

namespace nolm::embedded_browser::testing_support {

// The task runs on the caller's stack, so its effects are there when post returns, and a lock the
// caller holds is still held while it runs.
class InlineThread : public MainThread {
 public:
  Result<> post(std::function<void()> task) override {
    task();
    return {};
  }
};

class FakeDriver : public ChromiumDriver {
 public:
  Result<> open_window(const std::string& session_id, const std::string& url,
                       std::optional<std::int32_t> tab, bool activate) override {
    // Takes the lock itself and does not go through note, which would lock the same mutex again.
    // The line is added before the refusal, so a refused open is seen too.
    std::lock_guard guard(lock);
    calls.push_back("open " + session_id + " " + url + (tab ? " tab " + std::to_string(*tab) : "") +
                    (activate ? " activate" : ""));
    if (refuse) return std::unexpected(std::string("could not create the browser"));
    return {};
  }
  bool send_message(std::int32_t tab, const nlohmann::json& message) override {
    note("message " + std::to_string(tab) + " " + message.dump());
    return true;
  }
  void send(std::int32_t tab, std::string_view method, const nlohmann::json& params) override {
    note("send " + std::to_string(tab) + " " + std::string(method) + " " + params.dump());
  }
  void history(std::int32_t tab, const std::string& word) override {
    note("history " + std::to_string(tab) + " " + word);
  }
  void run_in_world(std::int32_t tab, const std::string& script) override {
    // Only the first 20 characters of the script are kept, to keep the lines short enough to
    // compare.
    note("world " + std::to_string(tab) + " " + script.substr(0, 20));
  }
  void close_target(std::int32_t tab) override { note("close " + std::to_string(tab)); }
  void open_devtools(std::int32_t tab) override { note("devtools " + std::to_string(tab)); }
  void focus(std::int32_t tab) override { note("focus " + std::to_string(tab)); }
  // Answers without leaving a line.
  bool session_has_focus(std::string_view) override { return false; }
  void place_tab_window(std::int32_t tab, Plan plan) override {
    std::string line = "place " + std::to_string(tab);
    const auto size = std::to_string(plan.rect.width) + "x" + std::to_string(plan.rect.height);
    switch (plan.kind) {
      case Plan::Kind::shown:
        line += " " + std::to_string(plan.rect.x) + "," + std::to_string(plan.rect.y) + " " + size;
        break;
      case Plan::Kind::parked:
        // The size is written only when the plan has a width, so a bare "parked" means a plan
        // without one.
        line += plan.rect.width ? " parked " + size : " parked";
        break;
      case Plan::Kind::hidden:
        line += " hidden";
        break;
    }
    note(std::move(line));
  }
  bool reveal_window(std::int32_t tab) override {
    note("reveal " + std::to_string(tab));
    return false;
  }

  // What was asked, the window placements left out.
  std::vector<std::string> taken() {
    // Empties the whole record, so waiting placements are lost with it. Call placed() first when
    // both are wanted.
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (auto& c : std::exchange(calls, {}))
      if (!c.starts_with("place ")) out.push_back(std::move(c));
    return out;
  }
  std::vector<std::string> placed() {
    std::lock_guard guard(lock);
    std::vector<std::string> out, rest;
    // Sorts the lines into two lists and puts the other calls back, so a later taken() still finds
    // them.
    for (auto& c : std::exchange(calls, {}))
      (c.starts_with("place ") ? out : rest).push_back(std::move(c));
    calls = std::move(rest);
    return out;
  }

  std::mutex lock;
  std::vector<std::string> calls;
  bool refuse = false;

 private:
  void note(std::string line) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(line));
  }
};

// A live tab of a session, as a target that showed up.
inline std::int32_t add_live_tab(BrowserRegistry& r, const std::string& session,
                                 const std::string& url, bool activate = true) {
  // Goes straight to the registry, so the driver records no open. The target and DevTools names
  // follow from the tab id: tab 7 has T7 and S7.
  BrowserEntry e;
  e.browser_id = r.next_tab_id();
  e.session_id = session;
  e.url = url;
  e.target_id = "T" + std::to_string(e.browser_id);
  e.devtools_session = "S" + std::to_string(e.browser_id);
  r.register_tab(e, activate);
  return e.browser_id;
}

}  // namespace nolm::embedded_browser::testing_support
