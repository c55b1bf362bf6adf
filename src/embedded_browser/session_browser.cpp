/*
 * Takes a closed session's browser apart in steps. The caller's thread drops automation and
 * history, the main thread then marks the session as closing and closes its live tabs, and the end
 * of the last live tab starts a detached thread that removes the folder after a delay. The marks
 * and pending removals live in one shared Closing record, where a generation number tells a
 * removal that still counts from one cancelled or replaced.
 */
#include "embedded_browser/session_browser.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "browser_folders/session_folders.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_store.h"

namespace nolm::embedded_browser {

namespace {

struct Closing {
  std::mutex lock;
  std::set<std::string, std::less<>> sessions;  // guarded by lock
  std::mutex removals_lock;
  std::map<std::string, std::uint64_t, std::less<>> removals;  // guarded by removals_lock
  std::atomic<std::uint64_t> generation{0};
};

Closing& closing() {
  static auto* c = new Closing();
  return *c;
}

// Takes its arguments by value because the thread is detached. Say a session closes as generation
// 0, is reopened and closes again as 1: the first thread wakes, finds 1 and leaves, and the second
// removes the folder.
void run_profile_removal(std::string session_id, std::uint64_t generation,
                         std::chrono::milliseconds delay) {
  pthread_setname_np(pthread_self(), "cef-purge");
  std::this_thread::sleep_for(delay);
  auto& c = closing();
  {
    std::lock_guard guard(c.removals_lock);
    auto it = c.removals.find(session_id);
    if (it == c.removals.end() || it->second != generation) return;
    c.removals.erase(it);
  }
  browser::discard_session_browser_folder(session_id);
}

}  // namespace

void close_session_browser(std::string_view session_id) {
  automation().forget_session_automation(session_id);
  tab_store().forget_session_history(session_id);
  (void)post_to_main_thread([id = std::string(session_id)] { close_session_tabs(id); });
}

void close_session_tabs(std::string_view session_id) {
  auto live = registry().close_session_tabs(session_id);
  if (live.empty()) {
    registry().set_session_browser(session_id, std::nullopt);
    registry().publish_session_tabs(session_id);
    return;
  }
  {
    auto& c = closing();
    std::lock_guard guard(c.lock);
    // Marked before any target is closed, so that after_tab_closed finds the mark however soon a
    // tab ends.
    c.sessions.emplace(session_id);
  }
  if (auto driver = chromium_driver())
    for (auto tab : live) driver->close_target(tab);
}

void after_tab_closed(std::string_view session_id) {
  if (!registry().session_has_live_tab(session_id)) {
    auto& c = closing();
    bool was_closing = false;
    {
      std::lock_guard guard(c.lock);
      if (auto it = c.sessions.find(session_id); it != c.sessions.end()) {
        c.sessions.erase(it);
        was_closing = true;
      }
    }
    if (was_closing) {
      const std::uint64_t g = c.generation.fetch_add(1);
      {
        std::lock_guard guard(c.removals_lock);
        // Replaces an older pending number, and is stored before the thread starts: with no delay
        // the thread could otherwise look first and find nothing.
        c.removals[std::string(session_id)] = g;
      }
      std::thread(run_profile_removal, std::string(session_id), g, embedded_settings().purge_delay)
          .detach();
    }
  }
  apply_browser_layout();
  registry().publish_session_tabs(session_id);
}

bool profile_removal_pending(std::string_view session_id) {
  auto& c = closing();
  std::lock_guard guard(c.removals_lock);
  return c.removals.contains(session_id);
}

void cancel_profile_removal(std::string_view session_id) {
  auto& c = closing();
  std::lock_guard guard(c.removals_lock);
  // The sleeping thread is not stopped; it wakes, finds no entry and leaves the folder alone.
  if (auto it = c.removals.find(session_id); it != c.removals.end()) c.removals.erase(it);
}

}  // namespace nolm::embedded_browser
