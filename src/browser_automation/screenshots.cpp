// Pictures of a session's page, the size it is laid out at for them (a
// viewport or a named device), and its zoom. The size applies only while a
// capture runs: the page the user sees keeps its own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/base64.h"
#include "browser_automation/state.h"
#include "platform/canonical_path.h"
#include "store/data_dir.h"
#include "store/session_queries.h"

namespace nolm::browser::automation {

namespace fs = std::filesystem;

namespace {

// The name is a view of a string literal, so copies of a preset stay valid anywhere.
struct DevicePreset {
  std::string_view name;
  std::uint32_t width;
  std::uint32_t height;
};

// The order here is the order in which the error of `find_device_preset` lists the names.
constexpr DevicePreset DEVICE_PRESETS[] = {
    {"iPhone SE", 375, 667},
    {"iPhone 15", 393, 852},
    {"Pixel 8", 412, 915},
    {"iPad Mini", 768, 1024},
    {"iPad Air", 820, 1180},
    {"Laptop", 1280, 800},
    {"Desktop", 1440, 900},
    {"MacBook Pro 14", 1512, 982},
    {"MacBook Pro 16", 1728, 1117},
    {"1080p", 1920, 1080},
    {"4K", 3840, 2160},
};

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so "iphone se" finds "iPhone SE", while bytes outside ASCII must
    // match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Result<DevicePreset> find_device_preset(std::string_view name) {
  for (const auto& preset : DEVICE_PRESETS)
    if (same_ignoring_ascii_case(preset.name, name)) return preset;
  std::string names;
  for (const auto& preset : DEVICE_PRESETS) {
    if (!names.empty()) names += ", ";
    names += preset.name;
  }
  // Dumping the name as JSON quotes and escapes it; the `replace` handler keeps invalid UTF-8 from
  // throwing.
  return std::unexpected(
      "no device " + json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace) +
      "; one of " + names);
}

std::string os_error(int error) { return std::strerror(error); }

// The first eight characters of the id (UTF-8), or all of it.
std::string_view shot_prefix(std::string_view id) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) continue;
    // The cut falls where the ninth character starts, so no character is split: "abcdefghij" gives
    // "abcdefgh".
    if (chars == 8) return id.substr(0, i);
    ++chars;
  }
  return id;
}

// Inside `root`, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps /a/bc from passing as inside /a/b, which a string prefix test
  // would allow. A path equal to the root counts as inside. No links are resolved here, so callers
  // pass paths that are already resolved.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

asio::awaitable<Result<std::string>> capture_png(Automation& a, Automation::State& s,
                                                 std::int32_t tab, std::uint32_t width,
                                                 std::uint32_t height, bool full) {
  // At scale factor 1 a layout unit becomes one image pixel. The override is still in force when
  // this function returns, on success or failure; `screenshot` undoes it.
  json shot_metrics = {
      {"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}};
  CO_TRY_DISCARD(
      co_await a.devtools_send(tab, "Emulation.setDeviceMetricsOverride", std::move(shot_metrics)));
  // Gives the page time to lay itself out at the new size before it is measured or captured.
  co_await sleep_for(s.limits().layout_pause);
  json params = {{"format", "png"}};
  // The page is measured after the override, so its height belongs to the requested width. With a
  // 1440×900 viewport and a page 4000 high, the clip is 1440×4000, which reaches past the viewport
  // and so needs `captureBeyondViewport`.
  if (full) {
    auto size_or = co_await a.evaluate(
        tab,
        "({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight })");
    auto size = CO_TRY(std::move(size_or));
    auto dimension = [&](const char* key) {
      return size.is_object() && size.contains(key) ? size[key] : json(nullptr);
    };
    params["captureBeyondViewport"] = true;
    params["clip"] = {
        {"x", 0}, {"y", 0}, {"width", dimension("w")}, {"height", dimension("h")}, {"scale", 1}};
  }
  // If the page navigates during this call, `note_navigation` fails it and the error is passed on
  // from here.
  auto shot_or = co_await a.devtools_send(tab, "Page.captureScreenshot", std::move(params));
  auto shot = CO_TRY(std::move(shot_or));
  if (!shot.is_object() || !shot.contains("data") || !shot["data"].is_string())
    co_return std::unexpected(std::string("no image came back"));
  auto bytes = base64_decode(shot["data"].get<std::string>());
  if (!bytes) co_return std::unexpected("bad image data: " + bytes.error());
  co_return std::move(*bytes);
}

asio::awaitable<Result<BrowserAnswer>> screenshot(Automation& a, Automation::State& s,
                                                  const std::string& session_id,
                                                  const action::Screenshot& what) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  const auto [width, height] = session_viewport(s, session_id);

  // The result is kept and checked only after the block, so a failed capture still has its page
  // size restored.
  Result<std::string> png;
  {
    // Held until the page is restored, so another capture cannot change the metrics in between.
    auto held = co_await s.capture_lock.lock();
    auto recording = recording_for_session(s, session_id);
    // A recording of a different tab does not count; that case takes the ordinary path.
    const bool recorded = recording && recording->tab == tab;
    std::uint64_t shot = 0;
    if (recorded) {
      // The recording is paused and its own screenshots are waited for before the size changes, so
      // that no frame is taken at the size of this shot.
      pause_recording_for_shot(s, session_id, true);
      co_await wait_screenshots_idle(s, tab);
    } else {
      set_pane_shot(s, tab);
      // The returned number identifies this shot and is handed back to `end_screenshot`.
      shot = co_await s.backend.begin_screenshot(session_id, tab);
    }
    png = co_await capture_png(a, s, tab, width, height, what.full);
    // A recorded tab goes back to the size of its recording, not to its natural one, and has time
    // to settle before recording resumes.
    if (recorded) {
      (void)co_await a.devtools_send(tab, "Emulation.setDeviceMetricsOverride",
                                     recording_metrics(recording->width, recording->height));
      co_await sleep_for(s.limits().layout_pause);
      pause_recording_for_shot(s, session_id, false);
    } else {
      (void)co_await a.devtools_send(tab, "Emulation.clearDeviceMetricsOverride", json::object());
      co_await s.backend.end_screenshot(session_id, shot);
      // Cleared before the layout refresh, so `tab_is_recording_or_shot` no longer counts this
      // shot when the refresh runs.
      clear_pane_shot(s);
      (void)s.backend.refresh_browser_layout();
    }
  }
  if (!png) co_return std::unexpected(png.error());

  fs::path final_path;
  if (!what.path) {
    // Only the id's first eight characters name the file: they must not
    // reach another folder.
    const std::string prefix(shot_prefix(session_id));
    // The explicit length 2 is needed for the search to include the NUL byte, where a C string
    // would end.
    if (prefix.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      co_return std::unexpected(session_id + " is not a session id");
    const fs::path folder = store::browser_dir() / "shots";
    CO_TRY_VOID(make_private_folder(folder));
    final_path = folder / (prefix + "-" + std::to_string(unix_millis()) + ".png");
    if (auto written = write_unless_symlink(final_path, *png); !written)
      co_return std::unexpected("could not write " + final_path.string() + ": " + written.error());
  } else {
    auto record = co_await store::find_session(session_id);
    if (!record || !*record)
      co_return std::unexpected(std::string("this session has no checkout to write under"));
    const std::string cwd = (*record)->cwd;
    auto root = platform::canonical_path(cwd);
    if (!root) co_return std::unexpected(cwd + ": " + root.error());
    const fs::path given(*what.path);
    // A relative path is taken from the checkout: with root /w, "out/a.png" becomes /w/out/a.png.
    const fs::path candidate = given.is_absolute() ? given : *root / given;
    auto target = CO_TRY(screenshot_target(candidate));
    const fs::path& name = target.name;
    // Only the parent is resolved, since the file itself may not exist yet. With root /w,
    // "../x.png" has the parent /w/.., which resolves to / and is refused below.
    auto parent = platform::canonical_path(target.parent);
    if (!parent) co_return std::unexpected(target.parent.string() + ": " + parent.error());
    if (!lies_under(*parent, *root))
      co_return std::unexpected("screenshots go under the session's checkout (" + root->string() +
                                "); with no path, under ~/.nolm/browser/shots");
    final_path = *parent / name;
    struct stat st;
    // This check gives a message that names the file; `write_in_folder` refuses a link again when
    // it opens it.
    if (::lstat(final_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      co_return std::unexpected(final_path.string() + " is a symlink");
    // Passing the root has the folder checked once more after it is opened.
    if (auto written = write_in_folder(*parent, name, *png, &*root); !written)
      co_return std::unexpected("could not write " + final_path.string() + ": " + written.error());
  }
  co_return BrowserAnswer{final_path.string(), json{{"path", final_path.string()}}};
}

asio::awaitable<Result<BrowserAnswer>> zoom(Automation::State& s, const std::string& session_id,
                                            std::uint32_t percent) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  // Both ends are allowed: 25 and 500 pass, 24 and 501 do not.
  if (percent < 25 || percent > 500)
    co_return std::unexpected("zoom " + std::to_string(percent) + "? between 25 and 500");
  CO_TRY_VOID(co_await s.backend.set_zoom(tab, percent));
  co_await sleep_for(s.limits().layout_pause);
  co_return answer_ok("zoom " + std::to_string(percent) + "%");
}

}  // namespace

std::int64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0, so file names never contain a negative number.
  return ms < 0 ? 0 : ms;
}

Result<> check_session_id_for_files(std::string_view session_id) {
  if (store::check_safe_id(session_id)) return {};
  return std::unexpected(std::string(session_id) + " is not a session id");
}

// Splits a path into folder and file name by its text alone: /w/./out/a.png gives /w/out and
// a.png. A ".." inside the folder part is kept for the caller to resolve, because dropping it
// together with the component before it could name another folder when that component is a link.
Result<ShotTarget> screenshot_target(const fs::path& candidate) {
  std::vector<fs::path> parts;
  for (const auto& part : candidate) {
    // The empty part after a trailing separator is skipped, so "/w/out/" names the file "out". A
    // leading "." stays, which gives "./a.png" a parent.
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  // The last test refuses a bare "/", whose only part is the root itself.
  const bool is_name = !parts.empty() && parts.back() != ".." && parts.back() != "." &&
                       !(parts.size() == 1 && candidate.has_root_path());
  if (!is_name) return std::unexpected(std::string("the path names no file"));
  ShotTarget target;
  target.name = parts.back();
  parts.pop_back();
  if (parts.empty()) return std::unexpected(std::string("the path names no directory"));
  for (const auto& part : parts) target.parent /= part;
  return target;
}

Result<> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Made one level at a time, so each new folder is 0700 whatever the umask.
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    // Levels that already exist are accepted and keep their mode. A plain file in the way also
    // reports `EEXIST`, which is why the whole path is tested after the loop.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error(errno));
  }
  if (!fs::is_directory(folder, ec)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

Result<> write_in_folder(const fs::path& folder, const fs::path& name, std::string_view bytes,
                         const fs::path* must_lie_under) {
  // The folder is opened once, checked where it really is, and the file made
  // in it without following a link, so a path swapped after the checks
  // cannot lead elsewhere.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(os_error(errno));
  if (must_lie_under) {
    std::error_code ec;
    // The link under /proc shows where the open folder really is, whatever its path leads to by
    // now.
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (ec || !lies_under(opened, *must_lie_under)) {
      ::close(dir);
      return std::unexpected(std::string("the folder moved out of the checkout"));
    }
  }
  // `O_NOFOLLOW` guards only the last component, so `name` must be a single one. An existing file
  // is emptied and keeps its mode; 0600 applies to a new file.
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once because `close` may change `errno`.
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) {
    // `ELOOP` is how the open reports that the name is a symlink.
    if (open_error == ELOOP)
      return std::unexpected(std::string("refusing to write through a symlink"));
    return std::unexpected(os_error(open_error));
  }
  // `write` may take only part of the data. If 4096 of 10000 bytes go out, the next round starts
  // at 4096 with 5904 left; an interrupted call is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    done += static_cast<std::size_t>(put);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<> write_unless_symlink(const fs::path& path, std::string_view bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(std::string("refusing to write through a symlink"));
  // A bare file name has no parent, so the current directory is opened for it.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return write_in_folder(folder, path.filename(), bytes, nullptr);
}

std::pair<std::uint32_t, std::uint32_t> session_viewport(Automation::State& s,
                                                         std::string_view session_id) {
  std::lock_guard lock(s.viewport_mutex);
  auto it = s.viewports.find(session_id);
  // A session that has set no size gets the same one as the "Desktop" preset.
  if (it == s.viewports.end()) return {1440, 900};
  return it->second;
}

std::pair<std::uint32_t, std::uint32_t> Automation::session_viewport(std::string_view session_id) {
  return automation::session_viewport(*state_, session_id);
}

void set_session_viewport(Automation::State& s, std::string_view session_id, std::uint32_t width,
                          std::uint32_t height) {
  std::lock_guard lock(s.viewport_mutex);
  // Only stores the size; `screenshot` reads it at its next capture, and the page is not touched
  // now.
  s.viewports.insert_or_assign(std::string(session_id), std::pair{width, height});
}

void set_pane_shot(Automation::State& s, std::int32_t tab) {
  std::lock_guard lock(s.pane_shot_mutex);
  // There is one slot for all sessions; `screenshot` sets and clears it while holding
  // `capture_lock`.
  s.pane_shot = tab;
}

void clear_pane_shot(Automation::State& s) {
  std::lock_guard lock(s.pane_shot_mutex);
  s.pane_shot.reset();
}

bool tab_is_recording_or_shot(Automation::State& s, std::int32_t tab) {
  if (recording_of_tab(s, tab)) return true;
  std::lock_guard lock(s.pane_shot_mutex);
  // With no shot running the optional is empty and equals no tab.
  return s.pane_shot == tab;
}

asio::awaitable<Result<BrowserAnswer>> run_emulation(Automation& a, Automation::State& s,
                                                     const std::string& session_id,
                                                     const BrowserAction& action) {
  if (auto* shot = std::get_if<action::Screenshot>(&action))
    co_return co_await screenshot(a, s, session_id, *shot);
  if (auto* percent = std::get_if<action::Zoom>(&action))
    co_return co_await zoom(s, session_id, percent->percent);
  // Setting a viewport or device only stores numbers, yet it still requires an open tab.
  // Screenshot and zoom make the same check themselves.
  CO_TRY_DISCARD(current_tab_or_err(s, session_id));
  if (auto* size = std::get_if<action::SetViewport>(&action)) {
    set_session_viewport(s, session_id, size->width, size->height);
    co_return answer_ok("viewport " + size_text(size->width, size->height));
  }
  if (auto* device = std::get_if<action::SetDevice>(&action)) {
    auto preset = CO_TRY(find_device_preset(device->name));
    set_session_viewport(s, session_id, preset.width, preset.height);
    // Answers with the preset's own spelling, so "pixel 8" is reported as "Pixel 8 412×915".
    co_return answer_ok(std::string(preset.name) + " " + size_text(preset.width, preset.height));
  }
  co_return std::unexpected(std::string("not an emulation action"));
}

}  // namespace nolm::browser::automation
