// Files the pages of a session save. Each backend points its browser's
// downloads at the session's own folder, where Chromium names each file by
// its download id; once it ends it is given the page's name, made safe.

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/path_id.h"
#include "browser_automation/state.h"
#include "browser_folders/session_folders.h"

namespace nolm::browser::automation {

namespace fs = std::filesystem;

namespace {

// The last part of what the page suggests, with nothing that could leave
// the folder, hide the file or break a line.
std::string safe_download_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    auto byte = static_cast<unsigned char>(c);
    name += byte < 0x20 || byte == 0x7f || c == ':' ? '_' : c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > 200) name.resize(200);
  return name.empty() ? std::string("download") : name;
}

// "name.ext", else "name-2.ext", "name-3.ext", …
fs::path unused_path(const fs::path& folder, const std::string& name) {
  const fs::path plain = folder / name;
  std::error_code ec;
  if (!fs::exists(plain, ec)) return plain;
  const std::string stem = fs::path(name).stem().string();
  const std::string ext = fs::path(name).extension().string();
  for (int n = 2;; ++n) {
    fs::path next = folder / (stem + "-" + std::to_string(n) + ext);
    if (!fs::exists(next, ec)) return next;
  }
}

bool is_running(const DownloadRecord& d) { return d.state == DownloadRecord::Running; }

}  // namespace

std::filesystem::path Automation::download_folder(std::string_view session_id) {
  return browser_download_path(session_id);
}

void Automation::download_began(std::string_view session_id, std::string guid,
                                std::string suggested) {
  auto& s = *state_;
  std::lock_guard lock(s.downloads_mutex);
  // Only the newest download of a session is looked for once it ended.
  std::erase_if(s.downloads, [&](const DownloadRecord& d) {
    return d.session_id == session_id && !is_running(d);
  });
  s.downloads.push_back(DownloadRecord{.session_id = std::string(session_id),
                                       .guid = std::move(guid),
                                       .name = safe_download_name(suggested),
                                       .serial = ++s.download_serial});
}

void Automation::download_ended(std::string_view guid, bool completed) {
  auto& s = *state_;
  std::lock_guard lock(s.downloads_mutex);
  for (auto& d : s.downloads) {
    if (d.guid != guid || !is_running(d)) continue;
    const fs::path folder = browser_download_path(d.session_id);
    // The download id is Chromium's; only a plain name is taken as a file.
    const bool plain_id = is_path_id(d.guid, PathIdForm::file);
    std::error_code ec;
    if (!completed || !plain_id) {
      if (plain_id) fs::remove(folder / d.guid, ec);
      d.state = DownloadRecord::Failed;
      return;
    }
    fs::path target = unused_path(folder, d.name);
    fs::rename(folder / d.guid, target, ec);
    if (ec) {
      d.state = DownloadRecord::Failed;
      return;
    }
    d.state = DownloadRecord::Saved;
    return;
  }
}

std::uint64_t download_serial(Automation::State& s) {
  std::lock_guard lock(s.downloads_mutex);
  return s.download_serial;
}

asio::awaitable<bool> wait_for_download_start(Automation::State& s, std::string_view session_id,
                                              std::uint64_t after) {
  const Limits limits = s.limits();
  const auto deadline = std::chrono::steady_clock::now() + limits.settle;
  for (;;) {
    {
      std::lock_guard lock(s.downloads_mutex);
      for (const auto& d : s.downloads)
        if (d.session_id == session_id && d.serial > after) co_return true;
    }
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(limits.tab_poll);
  }
}

void forget_session_downloads(Automation::State& s, std::string_view session_id) {
  std::lock_guard lock(s.downloads_mutex);
  std::erase_if(s.downloads, [&](const DownloadRecord& d) { return d.session_id == session_id; });
}

}  // namespace nolm::browser::automation
