// Screen recording of a session's tab: a task captures the page about
// thirty times a second and hands each new picture to the encoder; record
// stop turns the frames into an MP4. Screenshots pause it, input and fresh
// navigations hold a frame back.

#include <chrono>
#include <thread>

#include "base/siphash.h"
#include "browser_automation/state.h"
#include "browser_folders/session_folders.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace nolm::browser::automation {

namespace {

using Clock = std::chrono::steady_clock;

// Takes ownership of the encoder and discards it on a detached thread, so the caller does not wait
// for the work. An empty handle starts no thread.
void discard_on_own_thread(recording::RecordingHandle encoder) {
  if (!encoder) return;
  std::thread([e = std::move(encoder)]() mutable {
    recording::discard_screen_recording(std::move(e));
  }).detach();
}

// The start's first picture; the capture task takes each later one the same
// way.
asio::awaitable<Result<std::string>> capture_first_frame(Automation& a, Automation::State& s,
                                                         std::int32_t tab) {
  // DevTools returns the image as base64 text, and it is passed on in that form, to the hash as
  // well as to the encoder.
  json params = {{"format", "jpeg"}, {"quality", 90}};
  auto shot_or = co_await a.devtools_call(tab, "Page.captureScreenshot", std::move(params),
                                          s.limits().capture_limit);
  auto shot = CO_TRY(std::move(shot_or));
  if (!shot.is_object() || !shot.contains("data") || !shot["data"].is_string())
    co_return std::unexpected(std::string("no image came back"));
  co_return shot["data"].get<std::string>();
}

void emit_browser_recording(Automation::State& s, std::string_view session_id, bool on,
                            std::optional<std::int32_t> tab) {
  s.backend.emit("browser_recording", {{"sessionId", std::string(session_id)},
                                       {"recording", on},
                                       {"tab", tab ? json(*tab) : json(nullptr)}});
}

// The shot number goes out with the event, so a late "off" can be matched to the shot it belongs
// to.
void emit_browser_shooting(Automation::State& s, std::string_view session_id, bool on,
                           std::uint64_t shot, std::optional<std::int32_t> tab) {
  s.backend.emit("browser_shooting", {{"sessionId", std::string(session_id)},
                                      {"shooting", on},
                                      {"shot", shot},
                                      {"tab", tab ? json(*tab) : json(nullptr)}});
}

// Puts the tab back to its normal size after a recording. Both a failed start and a stop call it
// after removing the recording from the map and while still holding the capture lock, so no new
// recording can begin halfway through.
asio::awaitable<void> end_recording_display(Automation& a, Automation::State& s,
                                            std::string session_id, std::int32_t tab,
                                            std::uint64_t shot) {
  // Clearing the metrics resizes the page, so pictures still in progress are given time to finish
  // first.
  co_await wait_screenshots_idle(s, tab);
  (void)co_await a.devtools_send(tab, "Emulation.clearDeviceMetricsOverride", json::object());
  (void)s.backend.refresh_browser_layout();
  // The pause lets the page settle at its normal size before listeners hear that recording and
  // shooting are over.
  co_await sleep_for(s.limits().layout_pause);
  emit_browser_recording(s, session_id, false, std::nullopt);
  emit_browser_shooting(s, session_id, false, shot, std::nullopt);
}

// Runs until the recording is gone, belongs to another shot or has lost its tab; no one cancels it
// from outside. The session id is a copy because the task outlives the record_start call that
// spawned it.
asio::awaitable<void> run_frame_capture(Automation& a, Automation::State& s, std::string session_id,
                                        std::int32_t tab, std::uint64_t shot,
                                        std::uint64_t last_hash) {
  // Counted from its spawning, so a test never sees it missing before it runs.
  struct Counted {
    // The destructor lowers the count on every way out, matching the increment record_start makes
    // before spawning.
    std::atomic<int>& n;
    ~Counted() { --n; }
  } counted{s.capture_tasks};
  auto planned = Clock::now();
  for (;;) {
    const auto limits = s.limits();
    // A late tick is followed by the next one a whole tick later, not by a burst.
    planned = std::max(planned, Clock::now());
    std::uint64_t counter = 0;
    bool skip = false;
    {
      std::lock_guard lock(s.recordings_mutex);
      auto it = s.recordings.find(session_id);
      // The shot number tells recordings of one session apart. After a stop and a quick new start
      // the session id is found again, but with a new number, so the old task ends and only the
      // new one feeds the encoder.
      if (it == s.recordings.end() || it->second.shot != shot || it->second.tab_gone) co_return;
      skip = it->second.paused;
      // Remembers how many screenshots had begun before this capture; the check after it compares
      // against this value.
      counter = it->second.screenshots;
    }
    if (!skip && input_in_progress(s, tab)) skip = true;
    if (!skip) {
      std::lock_guard lock(s.navigation_mutex);
      auto it = s.navigations.find(tab);
      // A page that began navigating less than one layout pause ago may be half drawn, so this
      // tick takes no picture.
      if (it != s.navigations.end() && Clock::now() - it->second < limits.layout_pause) skip = true;
    }
    if (!skip) {
      auto frame = co_await capture_first_frame(a, s, tab);
      // Taken right after the capture, so hashing and waiting for the lock do not shift the
      // frame's time in the video.
      const auto captured_at = Clock::now();
      if (frame) {
        const std::uint64_t hash = frame_hash(*frame);
        std::lock_guard lock(s.recordings_mutex);
        // Looked up again because the recording may have been stopped or replaced during the
        // capture; an iterator kept from before could be dangling.
        auto it = s.recordings.find(session_id);
        const bool ours = it != s.recordings.end() && it->second.shot == shot;
        // Counts each picture that came back for this recording, including unchanged ones; frames
        // counts only those given to the encoder.
        if (ours) ++it->second.captured;
        // A picture equal to the last recorded one is dropped. So is one that a screenshot
        // overlapped: if the counter was 4 before and is 5 now, a shot began meanwhile, even if it
        // has already ended and cleared the pause.
        if (ours && hash != last_hash && it->second.screenshots == counter && it->second.encoder) {
          recording::record_frame(*it->second.encoder, std::move(*frame), captured_at);
          ++it->second.frames;
          last_hash = hash;
        }
      }
    }
    // With a 33 ms tick, a capture taking 20 ms sleeps 13 ms. One taking 50 ms does not sleep; the
    // plan then moves from 33 to 50, and the following tick is due at 83.
    planned += limits.capture_tick;
    const auto now = Clock::now();
    if (planned > now)
      co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(planned - now));
  }
}

// Registers the recording before the first picture is taken, because the rest of the program finds
// it through the map. Any later failure must therefore remove it again, which the branch for a
// missing first frame does.
asio::awaitable<Result<BrowserAnswer>> record_start(Automation& a, Automation::State& s,
                                                    const std::string& session_id) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  // The session id becomes part of a file path below, so it is checked before anything is created.
  CO_TRY_VOID(check_session_id_for_files(session_id));
  const auto [width, height] = session_viewport(s, session_id);
  const auto limits = s.limits();
  // Held until this function returns, so starts, stops and reapplied metrics run one after
  // another.
  auto held = co_await s.capture_lock.lock();
  {
    std::lock_guard lock(s.recordings_mutex);
    if (s.recordings.contains(session_id))
      co_return std::unexpected(std::string("already recording; `nolm browser record stop` first"));
  }
  const std::string name = std::to_string(unix_millis());
  // Capturing by reference works because this coroutine waits for the job, and its locals live in
  // its frame until then.
  auto encoder_or = co_await runtime::spawn_blocking([&] {
    return recording::start_screen_recording(browser_recording_path(session_id), name,
                                             limits.recording);
  });
  // Two results are unwrapped: the first says whether the job ran, the second whether the encoder
  // started.
  auto encoder_job = CO_TRY(std::move(encoder_or));
  auto encoder = CO_TRY(std::move(encoder_job));
  const std::uint64_t shot = co_await s.backend.begin_screenshot(session_id, tab);
  {
    std::lock_guard lock(s.recordings_mutex);
    s.recordings.emplace(
        session_id, RecordingState{std::move(encoder), width, height, shot, 0, tab, false, false});
  }
  {
    std::lock_guard lock(s.recorded_tabs_mutex);
    // Stopping does not remove the tab from this set, so tab_was_recorded stays true after the
    // recording ends.
    s.recorded_tabs.insert(tab);
  }
  emit_browser_recording(s, session_id, true, tab);

  // A pane that cannot be laid out, metrics that do not apply or a page
  // that never paints all fail the start.
  Result<std::string> first = std::unexpected(std::string());
  Result<json> metrics = std::unexpected(std::string());
  if (auto laid_out = s.backend.refresh_browser_layout(); !laid_out) {
    metrics = std::unexpected(laid_out.error());
  } else {
    metrics = co_await a.devtools_send(tab, "Emulation.setDeviceMetricsOverride",
                                       recording_metrics(width, height));
  }
  if (!metrics) {
    first = std::unexpected(metrics.error());
  } else {
    // The new size needs a moment to take effect; without the pause the first frame could show the
    // old layout.
    co_await sleep_for(limits.layout_pause);
    // Up to three tries, ending at the first picture. If all fail, the last error is the one
    // reported.
    for (int attempt = 0; attempt < 3; ++attempt) {
      first = co_await capture_first_frame(a, s, tab);
      if (first) break;
    }
  }
  if (!first) {
    // The encoder is moved out under the lock and discarded after it. If the session was forgotten
    // in the meantime, the handle stays empty and the discard does nothing.
    recording::RecordingHandle dropped;
    {
      std::lock_guard lock(s.recordings_mutex);
      if (auto it = s.recordings.find(session_id); it != s.recordings.end()) {
        dropped = std::move(it->second.encoder);
        s.recordings.erase(it);
      }
    }
    discard_on_own_thread(std::move(dropped));
    co_await end_recording_display(a, s, session_id, tab, shot);
    co_return std::unexpected("could not start recording: " + first.error());
  }
  // Hashed before the text is moved into the encoder. The capture task starts from this value, so
  // an unchanged page is not recorded twice.
  const std::uint64_t hash = frame_hash(*first);
  {
    std::lock_guard lock(s.recordings_mutex);
    auto it = s.recordings.find(session_id);
    // forget_session_recording does not take the capture lock, so the entry can vanish during the
    // waits above. The task is spawned anyway and ends at its first check.
    if (it != s.recordings.end() && it->second.encoder) {
      recording::record_frame(*it->second.encoder, std::move(*first), Clock::now());
      ++it->second.frames;
    }
  }
  ++s.capture_tasks;
  runtime::Runtime::global().spawn(run_frame_capture(a, s, session_id, tab, shot, hash));
  co_return answer_ok("recording at " + std::to_string(width) + "\u00d7" + std::to_string(height) +
                      "; `nolm browser record stop` when done");
}

// Takes the encoder out of the map, restores the tab, and only then finishes the video.
asio::awaitable<Result<BrowserAnswer>> record_stop(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   std::optional<std::string> name) {
  recording::RecordingHandle encoder;
  {
    // The lock lasts for this block only, so finishing a long video does not keep other sessions
    // from starting or stopping.
    auto held = co_await s.capture_lock.lock();
    auto found = recording_for_session(s, session_id);
    if (!found)
      co_return std::unexpected(
          std::string("nothing is recording; `nolm browser record start` first"));
    std::uint64_t shot = 0;
    {
      std::lock_guard lock(s.recordings_mutex);
      auto it = s.recordings.find(session_id);
      // The session can be forgotten between the two lookups, which is why this case has its own
      // error. The copy in found stays valid after the erase and supplies the tab.
      if (it == s.recordings.end())
        co_return std::unexpected(std::string("the recording was dropped"));
      encoder = std::move(it->second.encoder);
      shot = it->second.shot;
      // Erasing the entry is also the signal that ends the capture task at its next tick.
      s.recordings.erase(it);
    }
    co_await end_recording_display(a, s, session_id, found->tab, shot);
  }
  auto finished_or = co_await runtime::spawn_blocking(
      [&] { return recording::finish_screen_recording(std::move(encoder), name); });
  auto finished_job = CO_TRY(std::move(finished_or));
  auto finished = CO_TRY(std::move(finished_job));
  const std::string path = finished.path.string();
  const bool truncated = finished.truncated;
  co_return BrowserAnswer{truncated ? path + " (cut short at the size limit)" : path,
                          json{{"path", path}, {"truncated", truncated}}};
}

}  // namespace

// Works on the encoded text, so only identical pictures are sure to match; one changed byte
// normally gives another hash and so a new frame. The input is copied because a byte is appended.
std::uint64_t frame_hash(std::string_view data) {
  std::string bytes(data);
  bytes += '\xff';
  return siphash(1, 3, 0, 0, bytes);
}

// The map is keyed by session, so the tab is found by a scan. A recording whose tab is gone still
// matches until it is stopped or forgotten.
std::optional<std::pair<std::uint32_t, std::uint32_t>> recording_of_tab(Automation::State& s,
                                                                        std::int32_t tab) {
  std::lock_guard lock(s.recordings_mutex);
  for (const auto& [session, r] : s.recordings)
    if (r.tab == tab) return std::pair{r.width, r.height};
  return std::nullopt;
}

// Returns a copy, so the caller can use it across waits without holding the lock.
std::optional<RecordingSize> recording_for_session(Automation::State& s,
                                                   std::string_view session_id) {
  std::lock_guard lock(s.recordings_mutex);
  auto it = s.recordings.find(session_id);
  if (it == s.recordings.end()) return std::nullopt;
  return RecordingSize{it->second.width, it->second.height, it->second.tab};
}

void pause_recording_for_shot(Automation::State& s, std::string_view session_id, bool on) {
  std::lock_guard lock(s.recordings_mutex);
  auto it = s.recordings.find(session_id);
  if (it == s.recordings.end()) return;
  it->second.paused = on;
  // Counted only when a pause begins. It marks a frame already being captured as stale even if the
  // pause is over before that frame arrives.
  if (on) ++it->second.screenshots;
}

// Width and height are in CSS pixels and the scale doubles them: a viewport of 1280 by 720 is
// drawn with 2560 by 1440 device pixels.
json recording_metrics(std::uint32_t width, std::uint32_t height) {
  return {{"width", width}, {"height", height}, {"deviceScaleFactor", 2}, {"mobile", false}};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Automation::tab_recording(std::int32_t tab) {
  return recording_of_tab(*state_, tab);
}

bool Automation::tab_held_for_capture(std::int32_t tab) {
  return tab_is_recording_or_shot(*state_, tab);
}

// No value means the session has no recording, while 0 means one that has no frame yet.
std::optional<std::uint64_t> Automation::recorded_frames(std::string_view session_id) {
  std::lock_guard lock(state_->recordings_mutex);
  auto it = state_->recordings.find(session_id);
  if (it == state_->recordings.end()) return std::nullopt;
  return it->second.frames;
}

std::optional<std::uint64_t> Automation::captured_frames(std::string_view session_id) {
  std::lock_guard lock(state_->recordings_mutex);
  auto it = state_->recordings.find(session_id);
  if (it == state_->recordings.end()) return std::nullopt;
  return it->second.captured;
}

int Automation::capture_tasks() { return state_->capture_tasks.load(); }

// Record start and stop wait for this same lock, so neither can proceed while the caller keeps the
// guard.
std::optional<runtime::AsyncMutex::Guard> Automation::try_hold_capture() {
  return state_->capture_lock.try_lock();
}

asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> Automation::hold_capture_within(
    std::chrono::milliseconds limit) {
  co_return co_await state_->capture_lock.lock_within(limit);
}

bool tab_was_recorded(Automation::State& s, std::int32_t tab) {
  std::lock_guard lock(s.recorded_tabs_mutex);
  return s.recorded_tabs.contains(tab);
}

// Sets the tab's size again to what its state calls for: the recorded viewport if it is being
// recorded, no override otherwise.
asio::awaitable<void> reapply_recording_metrics(Automation& a, Automation::State& s,
                                                std::int32_t tab) {
  co_await sleep_for(s.limits().layout_pause);
  // The recording is looked up after the lock is taken, so a start or stop that was under way has
  // finished and the choice below fits its outcome.
  auto held = co_await s.capture_lock.lock();
  if (auto size = recording_of_tab(s, tab)) {
    // Marking this as input makes the capture task skip frames while the page is being resized.
    auto input = co_await begin_input(s, tab);
    (void)co_await a.devtools_send(tab, "Emulation.setDeviceMetricsOverride",
                                   recording_metrics(size->first, size->second));
    co_return;
  }
  // Zeros mean "no override" for these fields, and the clear that follows removes the emulation
  // itself. Both results are ignored.
  json empty = {{"width", 0}, {"height", 0}, {"deviceScaleFactor", 0}, {"mobile", false}};
  (void)co_await a.devtools_send(tab, "Emulation.setDeviceMetricsOverride", std::move(empty));
  (void)co_await a.devtools_send(tab, "Emulation.clearDeviceMetricsOverride", json::object());
}

// Marks the recording instead of erasing it, so the frames so far stay with the encoder and
// record_stop can still make a video of them. The capture task sees the mark and ends.
void recording_tab_gone(Automation::State& s, std::int32_t tab) {
  std::optional<std::pair<std::string, std::uint64_t>> gone;
  {
    std::lock_guard lock(s.recordings_mutex);
    for (auto& [session, r] : s.recordings) {
      if (r.tab != tab) continue;
      r.tab_gone = true;
      // Session and shot are copied here, since the events go out after the lock is released and
      // the entry may be gone by then.
      gone = std::pair{session, r.shot};
      break;
    }
  }
  if (!gone) return;
  emit_browser_recording(s, gone->first, false, std::nullopt);
  emit_browser_shooting(s, gone->first, false, gone->second, std::nullopt);
}

// Drops a session's recording without producing a video. It is not a coroutine and does not wait
// for the capture lock, so start and stop must look their entry up again after each wait.
void forget_session_recording(Automation::State& s, std::string_view session_id) {
  RecordingState dropped;
  {
    std::lock_guard lock(s.recordings_mutex);
    auto it = s.recordings.find(session_id);
    if (it == s.recordings.end()) return;
    // Moving the state out keeps the shot number and the encoder usable once the entry is erased
    // and the lock released.
    dropped = std::move(it->second);
    s.recordings.erase(it);
  }
  emit_browser_recording(s, session_id, false, std::nullopt);
  emit_browser_shooting(s, session_id, false, dropped.shot, std::nullopt);
  discard_on_own_thread(std::move(dropped.encoder));
}

asio::awaitable<Result<BrowserAnswer>> run_recording(Automation& a, Automation::State& s,
                                                     const std::string& session_id,
                                                     const BrowserAction& action) {
  if (std::holds_alternative<action::RecordStart>(action))
    co_return co_await record_start(a, s, session_id);
  if (auto* stop = std::get_if<action::RecordStop>(&action))
    co_return co_await record_stop(a, s, session_id, stop->name);
  co_return std::unexpected(std::string("not a recording action"));
}

}  // namespace nolm::browser::automation
