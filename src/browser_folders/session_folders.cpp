/*
 * Keeps the on-disk folders of browser sessions: builds their paths, makes them private and
 * deletes them. Functions that delete or create from a session id check its form before a path is
 * built. A profile goes in two steps, a quick rename in the caller and a slow delete on a detached
 * thread fed by a locked queue, while recordings and downloads are deleted in the calling thread.
 */
#include "browser_folders/session_folders.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/uuid.h"
#include "store/data_dir.h"

namespace nolm::browser {

namespace fs = std::filesystem;

namespace {

// Such an id can hold no "/" or ".", so a path built from it stays one level below its parent.
// Empty is refused because it would name the parent, and a delete would then take every session's
// files.
bool is_hex_and_dashes(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void discard_session_browser_folder(std::string_view session_id) {
  // No path is built from any other id.
  if (!parses_as_uuid(session_id)) return;
  const std::string id(session_id);
  const fs::path profile = store::browser_dir() / id;
  // A rename that fails (nothing of that name) ends it.
  std::error_code ec;
  // Staying in the same parent keeps this a plain rename within one directory, and the fresh UUID
  // lets one session id be discarded repeatedly without two names colliding.
  fs::path aside = profile.parent_path() / (".discarded-" + id + "-" + to_string(new_uuid_v4()));
  fs::rename(profile, aside, ec);
  if (ec) return;
  remove_in_background(std::move(aside));
}

namespace {
struct Removals {
  std::mutex lock;  // guards the two below
  std::deque<fs::path> waiting;
  bool running = false;
};
// Never destroyed, so the detached thread can still use the lock and queue while the process
// exits.
Removals& removals() {
  static auto* r = new Removals();
  return *r;
}
}  // namespace

void remove_in_background(fs::path folder) {
  auto& r = removals();
  {
    std::lock_guard guard(r.lock);
    r.waiting.push_back(std::move(folder));
    // A running worker takes the new entry too: it clears the flag only under this lock and with
    // the queue empty, so no folder is left between a finishing worker and a new one.
    if (r.running) return;
    r.running = true;
  }
  std::thread([&r] {
    ::pthread_setname_np(::pthread_self(), "nolm-remover");
    for (;;) {
      fs::path next;
      {
        std::lock_guard guard(r.lock);
        if (r.waiting.empty()) {
          r.running = false;
          return;
        }
        next = std::move(r.waiting.front());
        r.waiting.pop_front();
      }
      // The lock is released by now, so callers can queue more folders during a long delete.
      std::error_code ignored;
      fs::remove_all(next, ignored);
    }
  }).detach();
}

fs::path browser_recording_path(std::string_view name) {
  return store::browser_dir() / "recordings" / std::string(name);
}

void delete_session_recordings(std::string_view session_id) {
  if (!is_hex_and_dashes(session_id)) return;
  std::error_code ignored;
  fs::remove_all(browser_recording_path(session_id), ignored);
}

fs::path browser_download_path(std::string_view session_id) {
  return store::browser_dir() / "downloads" / std::string(session_id);
}

std::error_code make_private_browser_folder(const fs::path& folder) {
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn; levels that exist give EEXIST and keep
  // their mode.
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return std::error_code(errno, std::generic_category());
  }
  // EEXIST is also what a plain file of that name gives, so the end result is checked to be a
  // directory.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory);
  const fs::path browser = store::browser_dir();
  if (fs::is_directory(browser, ec) && ::chmod(browser.c_str(), 0700) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

bool make_browser_download_folder(std::string_view session_id) {
  if (!is_hex_and_dashes(session_id)) return false;
  return !make_private_browser_folder(browser_download_path(session_id));
}

void delete_browser_downloads(std::string_view session_id) {
  if (!is_hex_and_dashes(session_id)) return;
  std::error_code ignored;
  fs::remove_all(browser_download_path(session_id), ignored);
}

}  // namespace nolm::browser
