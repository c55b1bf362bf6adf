#pragma once
// The automation's own tables and the pieces its action bodies share;
// private to this area.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/failure.h"
#include "browser_automation/automation.h"
#include "recording/screen_recording.h"
#include "runtime/async_mutex.h"

namespace nolm::browser::automation {

using json = nlohmann::json;

using ReplySlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<json>)>;

struct PendingCall {
  std::shared_ptr<ReplySlot> slot;
  bool is_screenshot = false;
};

// (tab, message id) -> the caller waiting for its answer.
using PendingDevtoolsCalls = std::map<std::pair<std::int32_t, std::int32_t>, PendingCall>;

struct PinnedTab {
  std::string url;
  std::int32_t tab = 0;
  bool closed = false;
};

// What one request carries from the entry to its events.
struct RunScope {
  std::string session_id;
  std::uint64_t run = 0;
};

// A session's running recording.
struct RecordingState {
  recording::RecordingHandle encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t shot = 0;         // tells this recording's capture task from a later one's
  std::uint64_t screenshots = 0;  // taken while it ran: a frame begun before one is dropped
  std::int32_t tab = 0;
  bool paused = false;  // a screenshot of the tab is being taken
  bool tab_gone = false;
  std::uint64_t frames = 0;    // handed to the encoder
  std::uint64_t captured = 0;  // screenshots its capture task got back
};

// The recordings by session id, and every tab ever recorded in this process
// (a tab is added at its recording's start and never removed).
using Recordings = std::map<std::string, RecordingState, std::less<>>;
using RecordedTabs = std::set<std::int32_t>;

// The run state's other tables, by tab or by session.
using PinnedTabs = std::map<std::string, PinnedTab, std::less<>>;
using InputCounts = std::map<std::int32_t, std::uint64_t>;  // tab -> gestures in progress
using NavigationTimes = std::map<std::int32_t, std::chrono::steady_clock::time_point>;
using ConsoleBuffers = std::map<std::int32_t, std::deque<ConsoleEntry>>;
using ViewportSizes = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>;
using PaneShot = std::optional<std::int32_t>;  // a tab shot outside a recording

// A file a page of the session saves, named by Chromium's download id
// until it ends.
struct DownloadRecord {
  enum State { Running, Saved, Failed };
  std::string session_id;
  std::string guid;
  std::string name;  // safe, as it is saved
  std::uint64_t serial = 0;
  State state = Running;
};

struct Automation::State {
  explicit State(BrowserBackend& b) : backend(b) {}

  BrowserBackend& backend;

  std::mutex limits_mutex;
  Limits limits_value;  // guarded by limits_mutex

  std::atomic<std::int32_t> message_ids{1};
  // Numbers this build's runs from 1.
  std::atomic<std::uint64_t> run_numbers{1};

  std::mutex pending_mutex;
  PendingDevtoolsCalls pending;

  std::mutex pinned_mutex;
  PinnedTabs pinned;

  std::mutex console_mutex;
  ConsoleBuffers console;

  std::mutex navigation_mutex;
  NavigationTimes navigations;

  ActiveSessions active;
  runtime::AsyncMutex open_tab_lock;

  std::mutex input_mutex;
  InputCounts input_counts;

  std::mutex viewport_mutex;
  ViewportSizes viewports;

  std::mutex pane_shot_mutex;
  PaneShot pane_shot;

  // Screenshots and the start and stop of recordings change a tab's device
  // metrics: one at a time across the build.
  runtime::AsyncMutex capture_lock;

  std::mutex recordings_mutex;
  Recordings recordings;
  std::mutex recorded_tabs_mutex;
  RecordedTabs recorded_tabs;
  std::atomic<int> capture_tasks{0};

  std::mutex crashed_mutex;
  std::set<std::int32_t> crashed_tabs;  // guarded by crashed_mutex

  std::mutex downloads_mutex;
  std::vector<DownloadRecord> downloads;  // guarded by downloads_mutex
  std::uint64_t download_serial = 0;      // guarded by downloads_mutex

  Limits limits() {
    std::lock_guard lock(limits_mutex);
    return limits_value;
  }
};

inline constexpr std::size_t kConsoleKept = 200;
inline constexpr std::string_view kPageCrashed = "the page crashed; reload it";

BrowserAnswer answer_ok(std::string output);
std::string whole_seconds(std::chrono::milliseconds span);
asio::awaitable<void> sleep_for(std::chrono::milliseconds span);

// Run state.
void pin_tab(Automation::State& s, std::string_view session_id, std::int32_t tab);
void mark_tab_closed(Automation::State& s, std::string_view session_id, std::int32_t tab);
std::optional<PinnedTab> pinned_record(Automation::State& s, std::string_view session_id);
std::optional<std::int32_t> pinned_tab(Automation::State& s, std::string_view session_id);
std::optional<std::int32_t> current_tab(Automation::State& s, std::string_view session_id);
Result<std::int32_t> current_tab_or_err(Automation::State& s, std::string_view session_id);
void emit_browser_driven(Automation::State& s, const RunScope& scope,
                         std::optional<std::int32_t> tab, std::optional<std::string_view> verb);
std::vector<ConsoleEntry> take_console(Automation::State& s, std::int32_t tab);

// Downloads.
std::uint64_t download_serial(Automation::State& s);
// A download of the session began after `after`, within the settle limit.
asio::awaitable<bool> wait_for_download_start(Automation::State& s, std::string_view session_id,
                                              std::uint64_t after);
void forget_session_downloads(Automation::State& s, std::string_view session_id);

// Addresses.
Result<> check_openable_url(std::string_view address);
bool same_origin(std::string_view a, std::string_view b);

// Page scripts.
extern const std::string_view kPageHelpers;
std::string locator_json(const Locator& at);
// run_on_element's failure: no element matches ("nothing matches
// {locator}"), or the page could not run the script.
enum class ElementFailureKind { other, nothing_matches };
using ElementFailure = Failure<ElementFailureKind>;
asio::awaitable<std::expected<json, ElementFailure>> run_on_element(Automation& a, std::int32_t tab,
                                                                    const Locator& at,
                                                                    std::string_view body);
struct Point {
  double x = 0;
  double y = 0;
};
asio::awaitable<Result<Point>> point_of(Automation& a, std::int32_t tab, const Locator& at);

// Navigation and tabs.
struct TabSummary {
  std::string output;
  json data;
};
TabSummary tab_summary(Automation::State& s, std::int32_t tab);
// The same as the page itself has it, where it answers at once.
asio::awaitable<TabSummary> live_tab_summary(Automation& a, Automation::State& s, std::int32_t tab,
                                             bool discarded = false);
asio::awaitable<Result<std::int32_t>> open_tab_and_wait(Automation& a, Automation::State& s,
                                                        std::string session_id,
                                                        std::string address);
Result<std::int32_t> find_tab(Automation::State& s, std::string_view session_id, std::int32_t tab);

asio::awaitable<Result<BrowserAnswer>> run_navigation(Automation& a, Automation::State& s,
                                                      const RunScope& scope,
                                                      const BrowserAction& action);
asio::awaitable<Result<BrowserAnswer>> run_reading(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   const BrowserAction& action);

std::string truncate_for_answer(std::string text);

// Plain decimal notation: no exponent, no fraction for whole numbers.
std::string plain_decimal(double value);

// Pointer input. A gesture holds the tab's input count raised from
// `begin_input` until the returned scope ends, so a recording's capture
// holds back meanwhile.
class InputScope {
 public:
  InputScope(Automation::State& s, std::int32_t tab) : s_(&s), tab_(tab) {}
  InputScope(InputScope&& other) noexcept
      : s_(std::exchange(other.s_, nullptr)), tab_(other.tab_) {}
  InputScope& operator=(InputScope&&) = delete;
  ~InputScope();

 private:
  Automation::State* s_;
  std::int32_t tab_;
};
asio::awaitable<InputScope> begin_input(Automation::State& s, std::int32_t tab);
void end_input(Automation::State& s, std::int32_t tab);
bool input_in_progress(Automation::State& s, std::int32_t tab);
asio::awaitable<void> wait_screenshots_idle(Automation::State& s, std::int32_t tab);
asio::awaitable<Result<>> mouse_event(Automation& a, std::int32_t tab, std::string type, Point at,
                                      json extra);
asio::awaitable<Result<>> click_element(Automation& a, Automation::State& s, std::int32_t tab,
                                        const Locator& at, int clicks);
asio::awaitable<Result<>> focus_and_clear(Automation& a, std::int32_t tab, const Locator& at,
                                          bool clear);
asio::awaitable<Result<BrowserAnswer>> run_pointer(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   const BrowserAction& action);

// Keyboard input: the two "Input.dispatchKeyEvent" parameter objects of a
// key expression such as "Ctrl+Shift+K".
struct KeyEvents {
  json down;
  json up;
};
Result<KeyEvents> parse_key_combo(std::string_view expression);
// The pause after each character typed on a recorded tab.
std::chrono::milliseconds typing_pause(std::size_t characters, std::chrono::milliseconds budget);
asio::awaitable<Result<BrowserAnswer>> run_keyboard(Automation& a, Automation::State& s,
                                                    const std::string& session_id,
                                                    const BrowserAction& action);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t unix_millis();
// A recording's folder is named by the whole id: one file-name component,
// as the session's other files are.
Result<> check_session_id_for_files(std::string_view session_id);

// Screenshots, viewports, devices and zoom.
std::pair<std::uint32_t, std::uint32_t> session_viewport(Automation::State& s,
                                                         std::string_view session_id);
void set_session_viewport(Automation::State& s, std::string_view session_id, std::uint32_t width,
                          std::uint32_t height);
void set_pane_shot(Automation::State& s, std::int32_t tab);
void clear_pane_shot(Automation::State& s);
bool tab_is_recording_or_shot(Automation::State& s, std::int32_t tab);
// Folders made 0700, one level at a time.
Result<> make_private_folder(const std::filesystem::path& folder);
// Creates or truncates `name` in `folder` (0600), never through a link; with
// `must_lie_under`, only while the folder really is inside it.
Result<> write_in_folder(const std::filesystem::path& folder, const std::filesystem::path& name,
                         std::string_view bytes, const std::filesystem::path* must_lie_under);
Result<> write_unless_symlink(const std::filesystem::path& path, std::string_view bytes);
// A screenshot path's folder and file name, read by its components: repeated
// or trailing separators and "." past the start name nothing, so
// "out/shot.png/" names "shot.png" and "out/." names "out". Fails with "the
// path names no file" for a path ending in a root or "..", and with "the
// path names no directory" for a name with nothing before it.
struct ShotTarget {
  std::filesystem::path parent;
  std::filesystem::path name;
};
Result<ShotTarget> screenshot_target(const std::filesystem::path& candidate);
asio::awaitable<Result<BrowserAnswer>> run_emulation(Automation& a, Automation::State& s,
                                                     const std::string& session_id,
                                                     const BrowserAction& action);

// Screen recording.
struct RecordingSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t tab = 0;
};
// The recorded size of the tab, when it is being recorded.
std::optional<std::pair<std::uint32_t, std::uint32_t>> recording_of_tab(Automation::State& s,
                                                                        std::int32_t tab);
std::optional<RecordingSize> recording_for_session(Automation::State& s,
                                                   std::string_view session_id);
void pause_recording_for_shot(Automation::State& s, std::string_view session_id, bool on);
// "Emulation.setDeviceMetricsOverride" while recording: twice the pixels.
json recording_metrics(std::uint32_t width, std::uint32_t height);
// SipHash-1-3 (zero keys) of the base64 text and one 0xFF byte: an unchanged
// page gives the same value.
std::uint64_t frame_hash(std::string_view data);
bool tab_was_recorded(Automation::State& s, std::int32_t tab);
// A recorded tab's new document lost the override: it is set again.
asio::awaitable<void> reapply_recording_metrics(Automation& a, Automation::State& s,
                                                std::int32_t tab);
void recording_tab_gone(Automation::State& s, std::int32_t tab);
// The session went away: its partial recording is deleted.
void forget_session_recording(Automation::State& s, std::string_view session_id);
asio::awaitable<Result<BrowserAnswer>> run_recording(Automation& a, Automation::State& s,
                                                     const std::string& session_id,
                                                     const BrowserAction& action);

}  // namespace nolm::browser::automation
