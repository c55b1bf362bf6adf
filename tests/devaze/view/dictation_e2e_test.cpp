// Dictation from the overlay against the real server, with the desktop
// app's host played by the test and the cues on a private null sink:
// without a host the tap says so; with one the tap starts recording (the
// start cue, the orb moving, the timer counting, the level asked one at a
// time), the second tap stops and places the words, the outcomes' notices
// and "Retry", a capture while recording (its words ahead of the picture),
// Control+Escape, Enter while recording and the host leaving during a stop.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <nlohmann/json.hpp>

#include "main/model.h"
#include "model_host.h"
#include "panel/panel_qt.h"
#include "server/link_qt.h"
#include "shot.h"
#include "sound/sounds.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "transcription/private_pulse.h"
#include "win/hooks.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {
// Before Xlib's macros, which take the name KeyPress.
void send_key(QWidget* window, int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QCoreApplication::sendEvent(window, &press);
}
}  // namespace
}  // namespace nolm::devaze

#include "win/x11.h"
// Xlib's macros last: Qt's headers refuse to follow them.
#include "overlay_bed.h"
#include "support/x_input.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using testing_e2e::loudest;
using testing_e2e::wait_for;

using testing_view::call_and_wait;
using testing_view::post_to_model;
using testing_view::qt_host;

std::string texts_of(const view::Element* e) {
  if (!e) return {};
  std::string out = e->text;
  for (const auto& c : e->children) out += texts_of(&c);
  return out;
}

using testing_view::value_of;

// The overlay as the program builds it: the link, the model, its windows
// with the cues on the sink, and the hook thread's taps posted to it.
struct Overlay {
  std::unique_ptr<LinkThread> link;
  std::unique_ptr<Devaze> model;
  std::unique_ptr<DevazeWindows> windows;
  std::unique_ptr<TapThread> taps;
  std::shared_ptr<Devaze*> alive = std::make_shared<Devaze*>(nullptr);
  SoundPlayer player;
  std::vector<Sound> played;
  std::atomic<int> taps_seen{0};

  explicit Overlay(Timings timings) {
    auto post_to = post_to_model(alive);
    link = std::make_unique<LinkThread>([post_to](AppEvent e) { post_to(msg::App{std::move(e)}); },
                                        timings);
    model = std::make_unique<Devaze>(link->handle(), std::make_shared<EventChannel>(), qt_host(),
                                     timings);
    *alive = model.get();
    windows = std::make_unique<DevazeWindows>(*model, [this](Sound s) {
      played.push_back(s);
      player.play(s);
    });
    taps = std::make_unique<TapThread>(TapSinks{[this, post_to] {
                                                  post_to(msg::Tap{});
                                                  ++taps_seen;
                                                },
                                                {},
                                                {}},
                                       model->prompt_keys, [] { return Key::Control; });
  }
  ~Overlay() {
    taps.reset();
    if (model->panel.open) model->hide_panel();
    *alive = nullptr;
    link.reset();
    QCoreApplication::processEvents();
    windows.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  AppAnswer call(const std::string& name, json::Value args) {
    return call_and_wait(*link, name, std::move(args));
  }
  // A Control tap as the keyboard sends it, handed to the model.
  bool tap(Display* d) {
    const int before = taps_seen;
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
    XSync(d, False);
    if (!wait_for([&] { return taps_seen > before; })) return false;
    QCoreApplication::processEvents();
    return true;
  }
  view::ViewWindow* panel() { return windows->panel(); }
  std::string panel_text(const char* id) {
    if (!panel()) return {};
    panel()->refresh();
    return texts_of(panel()->find(id));
  }
};

using DevazeDictationEndToEnd = testing_e2e::OverlayEndToEnd;

TEST_F(DevazeDictationEndToEnd, TheDesktopAppRecordsAndTheWordsLandInTheDraft) {
  testing_e2e::make_repo(scratch_ / "repo");
  const std::string repo = fs::canonical(scratch_ / "repo").string();
  ASSERT_NO_FATAL_FAILURE(start_server({{"PATH", fake_agents_path()}}));
  use_own_folders();
  ASSERT_NO_FATAL_FAILURE(open_display());
  ASSERT_NO_FATAL_FAILURE(record_sink());
  // What the host's script reads: it outlives the overlay, whose end still
  // runs the event loop.
  std::atomic<bool> hold_levels{false};
  std::map<std::string, njson> outcomes;  // the stop's answer while set

  Overlay overlay{Timings{}};
  Devaze& model = *overlay.model;
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<link_state::Connected>(model.link_state) &&
           overlay.taps->listening();
  })) << server_->stderr_text();

  // No host: the tap opens the panel, the next one says why nothing records.
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.panel.open && overlay.panel(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay.panel()));
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.status_message == "Open Nolm to dictate."; }))
      << model.status_message.value_or("");
  EXPECT_EQ(model.dictation.phase, Dictation::Idle);
  EXPECT_EQ(overlay.panel_text("notice"), "Open Nolm to dictate.");

  // The host: starts record, levels answer 0.6 until one is held.
  ASSERT_NO_FATAL_FAILURE(connect_host());
  auto script = [&](const njson& call) -> std::optional<njson> {
    const std::string cmd = call["cmd"];
    if (cmd == "start_transcription") return njson{{"ok", nullptr}};
    if (cmd == "cancel_transcription") return njson{{"ok", nullptr}};
    if (cmd == "transcription_level") {
      if (hold_levels) return std::nullopt;
      return njson{{"ok", 0.6}};
    }
    if (outcomes.count(cmd)) return njson{{"ok", outcomes[cmd]}};
    if (cmd == "selected_session") return njson{{"ok", nullptr}};
    return std::nullopt;  // held until the test answers
  };
  host_->script = script;
  view::ViewWindow* panel = overlay.panel();
  const size_t sound_at = overlay.played.size();
  const auto sink_at = fs::file_size(raw_);
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Recording; }))
      << model.status_message.value_or("");
  ASSERT_EQ(host_->asked("start_transcription"), 1);
  EXPECT_EQ(host_->calls.back()["args"], (njson{{"via", "devaze"}})) << host_->calls.back().dump();
  ASSERT_EQ(overlay.played.size(), sound_at + 1);
  EXPECT_EQ(overlay.played.back(), Sound::Start);
  EXPECT_TRUE(wait_for([&] { return loudest(raw_, sink_at) > 8000; })) << loudest(raw_, sink_at);
  // The orb moves: its holder grabbed twice differs.
  ASSERT_TRUE(wait_for([&] { return panel->find("mic") != nullptr; }));
  auto orb_shot = [&] {
    const view::Element* mic = panel->find("mic");
    return testing_view::shot(*panel).copy(int(mic->bounds.x), int(mic->bounds.y),
                                           int(mic->bounds.w), int(mic->bounds.h));
  };
  const QImage first = orb_shot();
  EXPECT_TRUE(wait_for([&] { return orb_shot() != first; }));
  // Resting on the orb shows the timer; it counts.
  const view::Element* mic = panel->find("mic");
  const QPoint on_mic = panel->mapToGlobal(
      QPoint(int(mic->bounds.x + mic->bounds.w / 2), int(mic->bounds.y + mic->bounds.h / 2)));
  input_->move(on_mic.x(), on_mic.y());
  ASSERT_TRUE(wait_for([&] { return overlay.panel_text("timer") == "0:01"; }))
      << overlay.panel_text("timer");
  // Levels: about every 50 ms, never two at once. 2 s of polling asks at
  // most 40 times (one ask per 50 ms at the fastest) and, on this loaded
  // machine, at least a few.
  ASSERT_TRUE(wait_for([&] { return model.dictation.level > 0.5f; }));
  const int before = host_->asked("transcription_level");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      wait_for([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2); }));
  const int in_two = host_->asked("transcription_level") - before;
  EXPECT_LE(in_two, 41);
  EXPECT_GE(in_two, 3);
  hold_levels = true;
  const int at_hold = host_->asked("transcription_level");
  ASSERT_TRUE(wait_for([&] { return host_->take_held("transcription_level").has_value(); }));
  // One held: none follows until it is answered (the timer moving a whole
  // second is the margin).
  const std::string shown = overlay.panel_text("timer");
  ASSERT_TRUE(wait_for([&] { return overlay.panel_text("timer") != shown; }));
  EXPECT_EQ(host_->asked("transcription_level"), at_hold + 1);
  hold_levels = false;
  // The held one is answered by the stop below; the loop ends with it.

  // The second tap stops; the words land marked spoken, with their cue.
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return host_->asked("stop_transcription") == 1; }));
  EXPECT_EQ(model.dictation.phase, Dictation::Transcribing);
  auto stop = host_->take_held("stop_transcription");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["args"], (njson{{"via", "devaze"}}));
  host_->reply_to(*stop, {{"ok", {{"kind", "text"}, {"value", "  hello  "}}}});
  ASSERT_TRUE(wait_for([&] { return model.draft.pieces.size() == 1; }));
  EXPECT_EQ(model.draft.pieces[0].input->text(), "hello");
  EXPECT_TRUE(model.draft.pieces[0].creator_flag);
  EXPECT_EQ(overlay.played.back(), Sound::InsertedText);
  EXPECT_EQ(model.dictation.phase, Dictation::Idle);
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    const std::string id = "piece" + std::to_string(model.draft.pieces[0].id);
    return texts_of(&panel->tree()).find("\u223F") != std::string::npos &&
           panel->find(id) != nullptr;
  }));

  // "noAudio", then "failed" with its "Retry", which sends the path.
  auto dictate_to = [&](njson outcome) {
    outcomes["stop_transcription"] = std::move(outcome);
    const int stops = host_->asked("stop_transcription");
    EXPECT_TRUE(overlay.tap(x11_->d));
    EXPECT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Recording; }));
    EXPECT_TRUE(overlay.tap(x11_->d));
    EXPECT_TRUE(wait_for([&] {
      return host_->asked("stop_transcription") == stops + 1 &&
             model.dictation.phase == Dictation::Idle;
    }));
    outcomes.erase("stop_transcription");
  };
  dictate_to({{"kind", "noAudio"}});
  EXPECT_EQ(model.status_message, "Nolm heard nothing. Check the microphone.");
  dictate_to({{"kind", "failed"},
              {"value", {{"message", "The model broke."}, {"audioPath", "/r/1.wav"}}}});
  EXPECT_EQ(model.status_message, "The model broke.");
  ASSERT_TRUE(wait_for([&] { return overlay.panel_text("retry") == "Retry"; }));
  panel->refresh();
  const view::Element* retry = panel->find("retry");
  ASSERT_NE(retry, nullptr);
  // A click of the pointer, which the tap that follows it must not mind.
  const QPoint on_retry = panel->mapToGlobal(QPoint(int(retry->bounds.x + retry->bounds.w / 2),
                                                    int(retry->bounds.y + retry->bounds.h / 2)));
  input_->click(on_retry.x(), on_retry.y());
  ASSERT_TRUE(wait_for([&] { return host_->asked("retry_transcription") == 1; }));
  auto again = host_->take_held("retry_transcription");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["args"], (njson{{"path", "/r/1.wav"}, {"via", "devaze"}}));
  host_->reply_to(*again, {{"ok", {{"kind", "text"}, {"value", "again"}}}});
  ASSERT_TRUE(wait_for([&] { return model.draft.pieces.size() == 2; }));
  EXPECT_FALSE(model.dictation.retry_recording);

  // A capture while recording: the speech so far is cut, the panel stays
  // up, and its words land ahead of the picture.
  outcomes["cut_transcription"] = {{"kind", "text"}, {"value", " before the shot "}};
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Recording; }));
  model.start_capture();
  ASSERT_TRUE(wait_for([&] {
    return model.capture_view && overlay.windows->capture() &&
           overlay.windows->capture()->isVisible();
  }));
  EXPECT_EQ(host_->asked("cut_transcription"), 1);
  EXPECT_TRUE(model.panel.open && panel->isVisible());
  EXPECT_TRUE(model.capture_key_pressed("enter", false));  // the whole screen
  EXPECT_TRUE(model.capture_key_pressed("enter", false));  // taken
  ASSERT_TRUE(wait_for([&] {
    return model.draft.pieces.size() == 4 && model.draft.pieces[3].path &&
           !model.draft.pieces[3].excluded;
  })) << model.draft.pieces.size();
  EXPECT_EQ(model.draft.pieces[2].input->text(), "before the shot");
  EXPECT_TRUE(model.draft.pieces[2].creator_flag);
  EXPECT_EQ(model.dictation.phase, Dictation::Recording);
  outcomes.erase("cut_transcription");

  // Control+Escape while recording cancels and hides.
  send_key(panel, Qt::Key_Escape, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return host_->asked("cancel_transcription") == 1; }));
  EXPECT_EQ(model.dictation.phase, Dictation::Idle);
  EXPECT_TRUE(wait_for([&] { return !model.panel.open; }));

  // Enter while recording: the draft waits for the words and goes with them.
  ASSERT_TRUE(overlay.call("add_project", object({{"path", json::Value::string(repo)}})).ok);
  model.draft.pieces.clear();
  model.open_panel();
  panel = overlay.panel();
  ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
  model.select_session(std::nullopt);
  ASSERT_TRUE(
      wait_for([&] { return !model.composer.agents.empty() && model.composer.project == repo; }));
  model.toggle_worktree();
  model.draft.composer_input->set_text("look at");
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Recording; }));
  const int stops = host_->asked("stop_transcription");
  send_key(panel, Qt::Key_Return, Qt::NoModifier, "\r");
  ASSERT_TRUE(wait_for([&] { return host_->asked("stop_transcription") == stops + 1; }));
  EXPECT_TRUE(model.sending.queued && model.sending.queued->awaiting_transcript);
  EXPECT_EQ(model.draft.composer_input->text(), "");
  stop = host_->take_held("stop_transcription");
  ASSERT_TRUE(stop);
  host_->reply_to(*stop, {{"ok", {{"kind", "text"}, {"value", "the readme"}}}});
  std::string session;
  ASSERT_TRUE(wait_for([&] {
    auto* existing = std::get_if<target::Existing>(&model.target);
    if (!existing) return false;
    session = existing->session_id;
    return true;
  })) << model.status_message.value_or("")
      << server_->stderr_text();
  auto events_of = [&] {
    AppAnswer s =
        overlay.call("get_session_by_id", object({{"sessionId", json::Value::string(session)},
                                                  {"turns", json::Value::unsigned_number(0)}}));
    return s.ok ? value_of(s).value("events", njson::array()).dump() : std::string();
  };
  EXPECT_TRUE(wait_for([&] { return events_of().find("look at the readme") != std::string::npos; }))
      << events_of();

  // The host leaves during a stop (once the "Sent" flash, which a tap
  // would only clear, is gone).
  ASSERT_TRUE(wait_for([&] { return !model.sending.confirmation; }));
  if (!model.panel.open) model.open_panel();
  ASSERT_TRUE(wait_for([&] { return model.panel.open && overlay.panel(); }));
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Recording; }));
  const int stops_before_leaving = host_->asked("stop_transcription");
  ASSERT_TRUE(overlay.tap(x11_->d));
  ASSERT_TRUE(
      wait_for([&] { return host_->asked("stop_transcription") == stops_before_leaving + 1; }));
  host_->socket.close();
  ASSERT_TRUE(wait_for([&] { return model.dictation.phase == Dictation::Idle; }));
  EXPECT_EQ(model.status_message, "The Nolm app closed before it answered.");
  host_.reset();
}

// The timer's text and look, and the orb button's click by phase.
TEST(DictationElements, TheTimerReadsMinutesAndSecondsAndTheMicClicksButWhileTranscribing) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  Devaze model(nullptr, std::make_shared<EventChannel>(), qt_host(), Timings{});
  struct Case {
    std::optional<int> seconds_ago;
    std::string text;
    float opacity;
  };
  const Case cases[] = {
      {75, "1:15", 1}, {9, "0:09", 1}, {750, "12:30", 1}, {std::nullopt, "0:00", 0.4f}};
  for (const auto& c : cases) {
    model.dictation.recording_started_at.reset();
    if (c.seconds_ago)
      model.dictation.recording_started_at =
          std::chrono::steady_clock::now() - std::chrono::seconds(*c.seconds_ago);
    const view::Element timer = recording_time_label(model);
    EXPECT_EQ(timer.text, c.text);
    EXPECT_FLOAT_EQ(timer.style.opacity, c.opacity) << c.text;
    EXPECT_EQ(timer.style.text.family, "Consolas");
    EXPECT_EQ(timer.style.text.size, 12.0f);
    EXPECT_EQ(timer.style.text.weight, 500);
  }
  view::ViewWindow window([](view::ViewContext&) { return view::div(); });
  view::ViewContext context{window};
  for (Dictation phase :
       {Dictation::Idle, Dictation::Starting, Dictation::Recording, Dictation::Transcribing}) {
    model.dictation.phase = phase;
    const view::Element mic = mic_button(model, 24, 24, context);
    EXPECT_EQ(mic.id, "mic");
    EXPECT_EQ(mic.on_press.empty(), phase == Dictation::Transcribing) << int(phase);
  }
}

}  // namespace
}  // namespace nolm::devaze
