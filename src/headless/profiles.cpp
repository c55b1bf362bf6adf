/*
 * Cleans up what earlier runs left behind: Chromium processes without a server, then browser
 * folders of sessions that are gone or archived. tidy_browser_profiles runs both steps in that
 * order, so that a leftover Chromium is not still writing into a folder being removed. The scans
 * of processes and folders go through spawn_blocking, which keeps them off the coroutine's
 * executor.
 */
#include "headless/profiles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "browser_folders/session_folders.h"
#include "headless/launch.h"
#include "runtime/blocking.h"
#include "shared/process_table.h"
#include "store/data_dir.h"
#include "store/session_index.h"

namespace nolm::headless {

namespace fs = std::filesystem;

namespace {

// A closing NUL adds no empty entry, while an empty argument in the middle is kept: "a\0\0b\0"
// gives "a", "" and "b".
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_server(const shared::ProcessEntry& entry) {
  return entry.exe_name == "nolm-app" || entry.exe_name == "nolm-serve";
}

}  // namespace

void end_orphan_chromiums(const fs::path& proc_root) {
  fs::path browser = store::browser_dir();
  auto entries = shared::process_snapshot(proc_root);
  std::map<std::uint32_t, const shared::ProcessEntry*> by_pid;
  // Points into entries, which must therefore stay unchanged while the map is in use.
  for (const auto& entry : entries) by_pid[entry.pid] = &entry;
  for (const auto& entry : entries) {
    if (entry.pid == static_cast<std::uint32_t>(::getpid())) continue;
    struct stat owner {};
    fs::path dir = proc_root / std::to_string(entry.pid);
    // Skips other users' processes, and those that ended since the snapshot, for which stat fails.
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    auto args = split_nul(shared::read_proc_file(dir / "cmdline"));
    std::optional<std::string> session;
    bool helper = false;
    for (const auto& arg : args) {
      if (arg.starts_with("--type=")) helper = true;
      if (!arg.starts_with("--user-data-dir=")) continue;
      // 16 is the length of "--user-data-dir=". Only a profile directly inside the browser folder
      // counts, so a user's own Chromium is left alone.
      fs::path profile(arg.substr(16));
      if (profile.parent_path() == browser && is_browser_session_id(profile.filename().string()))
        session = profile.filename().string();
    }
    // Helpers end with their browser.
    if (!session || helper) continue;
    auto parent = by_pid.find(entry.parent_pid);
    // A Chromium whose parent is a running server is still in use, be it this server or another.
    // An orphan has been handed to some other parent.
    if (parent != by_pid.end() && is_server(*parent->second)) continue;
    if (::kill(static_cast<pid_t>(entry.pid), SIGKILL) != 0) continue;
    log_line("[headless] ended a Chromium left by an earlier run for " + log_safe(*session));
  }
}

void sweep_browser_folder(const std::set<std::string, std::less<>>& live) {
  fs::path browser = store::browser_dir();
  std::error_code ec;
  for (fs::directory_iterator it(browser, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Folders already set aside, whose removal did not finish.
    if (name.starts_with(".discarded-")) {
      browser::remove_in_background(it->path());
      continue;
    }
    // Names that are not UUIDs are left in place, as they cannot be told to be a session's.
    if (parses_as_uuid(name) && !live.contains(name)) browser::discard_session_browser_folder(name);
  }
}

asio::awaitable<void> sweep_browser_profiles() {
  auto sessions = co_await store::load_sessions();
  if (!sessions) co_return;  // an unread index keeps every folder
  std::set<std::string, std::less<>> live;
  for (const auto& item : *sessions) {
    if (!item.archived) live.insert(item.session_id);
  }
  // Capturing by reference holds because live stays in this coroutine's frame until the awaited
  // job is done.
  auto job = [&live] { sweep_browser_folder(live); };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> tidy_browser_profiles() {
  auto job = [] { end_orphan_chromiums(); };
  co_await runtime::spawn_blocking(std::move(job));
  co_await sweep_browser_profiles();
}

}  // namespace nolm::headless
