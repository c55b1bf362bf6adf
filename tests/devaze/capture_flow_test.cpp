// The capture flow with a fake window system and a fake UI thread: which
// windows hide, open and take the keyboard, the placeholder piece, the
// failures' notices, the flight's frames, and the panel closed for the
// capture coming back whatever the outcome.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

// Four bytes for each pixel. Widening to size_t before multiplying keeps a large image from
// overflowing 32 bits; an 800 by 600 grab takes 1,920,000 bytes.
CaptureImage grey(uint32_t w, uint32_t h) {
  return CaptureImage{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 128)};
}

// Records the window calls in order, so a test can compare whole sequences. Its functions hold a
// pointer to it, so it must stay in place and outlive the model that uses them.
struct FakeShell {
  std::vector<std::string> calls;
  // Follows the keyboard as take_foreground moves it, so giving it back to the user's window shows
  // up as "focus 7".
  NativeWindow focused = 7;  // the user's window
  // Read when the call happens, not when the shell is built, so a test can switch them between
  // captures on one model.
  bool grab_fails = false, capture_refused = false;
  std::vector<PixelRect> placed;
  Shell shell() {
    Shell s;
    s.screen = [] { return ScreenInfo{PointRect{0, 0, 800, 600}, std::nullopt, 1}; };
    // Each kind of window has its own handle: 100 for the pill, 200 for the panel, 300 for the
    // capture and 400 for the flight. A "focus" entry therefore tells which one took the keyboard.
    s.open = [this](OwnWindow w, PointRect) -> std::optional<NativeWindow> {
      calls.push_back(w == OwnWindow::Pill ? "open pill" : "open panel");
      return w == OwnWindow::Pill ? 100 : 200;
    };
    s.close = [this](OwnWindow w) {
      calls.push_back(w == OwnWindow::Pill ? "close pill" : "close panel");
    };
    s.place = [](OwnWindow, PointRect) {};
    s.foreground = [this] { return focused; };
    // Hands back the window that had the keyboard before, which the flow remembers in order to
    // restore it later.
    s.take_foreground = [this](NativeWindow w) {
      calls.push_back("focus " + std::to_string(w));
      return std::exchange(focused, w);
    };
    s.set_shown = [this](OwnWindow w, bool shown) {
      calls.push_back(std::string(shown ? "show " : "hide ") +
                      (w == OwnWindow::Pill ? "pill" : "panel"));
    };
    s.raise = [this](OwnWindow) { calls.push_back("raise"); };
    s.grab = [this](int32_t x, int32_t y, int32_t w, int32_t h) -> std::optional<CaptureImage> {
      calls.push_back("grab " + std::to_string(x) + "," + std::to_string(y) + " " +
                      std::to_string(w) + "x" + std::to_string(h));
      // A failing grab is still logged, since the entry is made first. A refused capture window
      // leaves no entry, because open_capture returns before logging.
      if (grab_fails) return std::nullopt;
      return grey(uint32_t(w), uint32_t(h));
    };
    s.render_image = [](const CaptureImage&) { return nullptr; };
    s.open_capture = [this](PointRect r) -> std::optional<NativeWindow> {
      if (capture_refused) return std::nullopt;
      calls.push_back("open capture " + std::to_string(int(r.w)) + "x" + std::to_string(int(r.h)));
      return 300;
    };
    s.close_capture = [this] { calls.push_back("close capture"); };
    s.open_flight = [this](std::shared_ptr<const view::Image>,
                           PointRect r) -> std::optional<FlightWindow> {
      calls.push_back("open flight " + std::to_string(int(r.w)) + "x" + std::to_string(int(r.h)));
      return FlightWindow{1, 400};
    };
    // Frames go into their own list, so their number doesn't disturb the sequences compared
    // through calls.
    s.place_flight = [this](uint64_t, PixelRect r) { placed.push_back(r); };
    s.close_flight = [this](uint64_t) { calls.push_back("close flight"); };
    return s;
  }
};

// model_ is declared last and so destroyed first, while the fake shell, the UI thread and the
// queue it refers to still exist.
class CaptureFlow : public ::testing::Test {
 protected:
  CaptureFlow() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    // With no length, the first frame is already the last, so confirming a region finishes the
    // flight within the same call.
    timings_.flight_length = 0ms;  // one frame: the last
    model_ = std::make_unique<Devaze>(link_, events_, ui_.host(), timings_);
    model_->shell = shell_.shell();
    // The folder isn't created here, which lets the failure test check that nothing made it.
    model_->capture_files.folder = scratch_ / "data" / "nolm-devaze";
    model_->capture_files.encoders.png =
        [this](const CaptureImage& i) -> Result<std::vector<uint8_t>> {
      // The text ends up as the tail of the notice shown when saving fails.
      if (png_fails) return std::unexpected(std::string("disk on fire"));
      // One byte for each pixel, so the saved file's size gives the area of the cut region.
      return std::vector<uint8_t>(size_t(i.width) * i.height, 1);
    };
  }
  Devaze& model() { return *model_; }
  // The settle delay, then the capture window is up.
  void settle() { ASSERT_EQ(run_timers_of(ui_, 150ms), 1u); }
  // Sets the selection directly instead of going through pointer events; it needs a capture that
  // is already choosing.
  void drag_region(CaptureRect r) {
    model().capture_update([r](CaptureState& s) { set_capture_selection(s, r); });
  }
  // Returns the log and empties it, so each comparison covers only the calls since the last one.
  std::vector<std::string> calls() { return std::exchange(shell_.calls, {}); }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  FakeShell shell_;
  bool png_fails = false;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  Timings timings_;
  std::unique_ptr<Devaze> model_;
};

TEST_F(CaptureFlow, AConfirmedRegionIsCutSavedFlownAndSettled) {
  model().start_capture();
  ASSERT_EQ(model().draft.pieces.size(), 1u);
  // Kept to show later that the same piece receives the file and that it isn't replaced by a new
  // one.
  const uint64_t piece = model().draft.pieces[0].id;
  EXPECT_TRUE(model().draft.pieces[0].excluded);
  EXPECT_TRUE(model().capture.has_value());
  // Until the settle delay has passed there is a capture but no view, since the screen hasn't been
  // grabbed yet.
  EXPECT_FALSE(model().capture_view);
  // Pressed again while grabbing: nothing.
  model().start_capture();
  EXPECT_EQ(model().draft.pieces.size(), 1u);
  settle();
  // The grab has to come before the capture window opens, or that window would be in the picture.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"grab 0,0 800x600", "open capture 800x600", "focus 300"}));
  ASSERT_TRUE(model().capture_view);
  EXPECT_EQ(model().capture->previous_foreground, 7u);
  model().start_capture();  // and while choosing
  EXPECT_EQ(model().draft.pieces.size(), 1u);

  drag_region({100, 50, 320, 240});
  // The placeholder already holds its place in the list: settling it
  // leaves the list where the user has it.
  model().draft.list_scroll->to_bottom = false;
  model().capture_chosen(true);
  EXPECT_FALSE(model().draft.list_scroll->to_bottom);
  EXPECT_FALSE(model().capture);
  EXPECT_FALSE(model().capture_view);
  EXPECT_FALSE(model().capture.has_value());
  // The flight flew (one frame at its end), then the piece took its file.
  EXPECT_EQ(calls(), (std::vector<std::string>{"close capture", "focus 7", "open flight 320x240",
                                               "close flight"}));
  ASSERT_EQ(shell_.placed.size(), 1u);
  // The last frame is 72 high and keeps the region's shape: 240 becomes 72 and 320 becomes 96. It
  // is centred on the middle of the 800 wide screen, 352 + 48 = 400, and starts 16 above its top.
  EXPECT_EQ(shell_.placed[0], (PixelRect{352, -16, 96, 72}));
  ASSERT_EQ(model().draft.pieces.size(), 1u);
  EXPECT_EQ(model().draft.pieces[0].id, piece);
  EXPECT_FALSE(model().draft.pieces[0].excluded);
  ASSERT_TRUE(model().draft.pieces[0].path);
  const std::filesystem::path saved = *model().draft.pieces[0].path;
  EXPECT_EQ(saved.parent_path(), model().capture_files.folder);
  // 76,800 bytes at one for each pixel: the region was saved, not the whole screen of 480,000.
  EXPECT_EQ(std::filesystem::file_size(saved), 320u * 240u);
  EXPECT_EQ(attachment_label(model().draft.pieces, piece), "Image 1");
}

TEST_F(CaptureFlow, TheFlightsFramesFollowTheClock) {
  // Timings are handed over at construction, so a longer flight needs a new model, and the new
  // model needs the shell installed again.
  model_.reset();
  timings_.flight_length = 500ms;
  model_ = std::make_unique<Devaze>(link_, events_, ui_.host(), timings_);
  model_->shell = shell_.shell();
  bool done = false;
  // Starts the flight directly, without a capture; the callback marks its end.
  model().fly_into_panel(grey(100, 100), {0, 0, 100, 100}, 1, [&] { done = true; });
  ASSERT_EQ(shell_.placed.size(), 1u);  // the first frame at once
  EXPECT_FALSE(done);
  // Each next frame 16 ms after the last; the flight ends on the clock.
  while (!done) ASSERT_EQ(run_timers_of(ui_, 16ms), 1u);
  // The number of frames in between depends on the clock, so only the first and the last are
  // certain.
  EXPECT_GE(shell_.placed.size(), 2u);
  // A square of 100 shrinks to 72 by 72 around the same centre as before: 364 + 36 = 400.
  EXPECT_EQ(shell_.placed.back(), (PixelRect{364, -16, 72, 72}));
  EXPECT_EQ(calls().back(), "close flight");
}

TEST_F(CaptureFlow, CancelAndFailuresRemoveThePlaceholderAndReopenThePanel) {
  // The first two flags make the window system fail, confirm and select say what the user does,
  // and png_fails breaks the saving. Without a status_message the outcome must leave no notice.
  struct Case {
    const char* name;
    bool grab_fails, capture_refused, confirm, select, png_fails;
    std::optional<std::string> status_message;
  } cases[] = {
      {"cancelled", false, false, false, true, false, std::nullopt},
      {"no region", false, false, true, false, false, std::nullopt},
      {"grab failed", true, false, false, false, false, "Couldn't read the screen."},
      {"window refused", false, true, false, false, false, std::nullopt},
      {"save failed", false, false, true, true, true, "Couldn't save the screenshot: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.grab_fails = c.grab_fails;
    shell_.capture_refused = c.capture_refused;
    png_fails = c.png_fails;
    // The cases share one model, so each starts by opening the panel and clearing the notice and
    // the call log of the one before.
    model().open_panel();
    ASSERT_TRUE(model().panel.open);
    model().status_message.reset();
    calls();
    model().start_capture();
    // The panel closes for the capture and nothing else is hidden.
    std::vector<std::string> started = calls();
    EXPECT_NE(std::find(started.begin(), started.end(), "close panel"), started.end());
    EXPECT_EQ(std::find(started.begin(), started.end(), "hide pill"), started.end());
    EXPECT_FALSE(model().panel.open);
    settle();
    // A failed grab or a refused window ends the flow within settle(), so there is no view to
    // answer; the other cases still need the user's choice.
    if (model().capture_view) {
      if (c.select) drag_region({0, 0, 10, 10});
      model().capture_chosen(c.confirm);
    }
    EXPECT_FALSE(model().capture);
    EXPECT_TRUE(model().panel.open);
    // The placeholder goes in all five cases, including the one where the region was confirmed but
    // couldn't be saved.
    EXPECT_TRUE(model().draft.pieces.empty());
    // open_panel clears the notice of the panel's last showing; the flow's
    // own comes after.
    EXPECT_EQ(model().status_message, c.status_message);
    std::vector<std::string> ended = calls();
    EXPECT_EQ(std::find(ended.begin(), ended.end(), "open flight 10x10"), ended.end());
    // Even the failed save leaves no folder behind, because the encoding fails before anything is
    // stored.
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "data" / "nolm-devaze"));
    model().hide_panel();
  }
}

TEST_F(CaptureFlow, ThePillIsHiddenForTheGrabAndTheSendWaitsForThePiece) {
  model().handle(msg::App{app::Sessions{{}}});
  model().pill.open = true;
  // The same handle the fake shell gives a pill, so the flow can tell that the pill holds the
  // keyboard.
  model().pill.window = 100;
  shell_.focused = 100;  // the pill had the keyboard
  model().start_capture();
  // Hiding happens at once and the grab only after the delay, which gives the pill time to leave
  // the screen.
  EXPECT_EQ(calls(), (std::vector<std::string>{"hide pill"}));
  settle();
  // The pill returns and gets the keyboard back right after the grab, before the capture window
  // opens and takes it over.
  EXPECT_EQ(calls(), (std::vector<std::string>{"grab 0,0 800x600", "show pill", "focus 100",
                                               "open capture 800x600", "focus 300"}));
  // Dictation starting or transcribing: no capture.
  model().capture_chosen(false);
  calls();
  for (Dictation d : {Dictation::Starting, Dictation::Transcribing}) {
    model().dictation.phase = d;
    model().start_capture();
    EXPECT_FALSE(model().capture);
  }
  model().dictation.phase = Dictation::Idle;
  // Cancelling removed the one placeholder, and the two refused starts added none.
  EXPECT_TRUE(model().draft.pieces.empty());
}

TEST_F(CaptureFlow, WhileDictatingTheWordsSoFarGoInAheadOfTheImage) {
  // Recording, the panel open: it stays for the capture, above its window.
  model().open_panel();
  // The phase is set by hand, so no real dictation start is needed and the cut is the only command
  // expected below.
  model().dictation.phase = Dictation::Recording;
  push_text_piece(model().draft, "earlier", true);
  calls();
  std::vector<Command> sent;
  // Moves the commands out with their reply senders, so the test can answer them later; other
  // requests are dropped.
  auto take = [&] {
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) sent.push_back(std::move(*c));
  };
  take();
  sent.clear();
  model().start_capture();
  take();
  ASSERT_EQ(sent.size(), 1u);
  // The cut goes out as soon as the capture starts, so the words spoken before the picture can be
  // separated from those after it.
  EXPECT_EQ(sent[0].name, "cut_transcription");
  EXPECT_TRUE(model().panel.open);
  settle();
  std::vector<std::string> opened = calls();
  // The capture window opens over everything, so the panel that stayed open has to be raised above
  // it afterwards.
  EXPECT_EQ(opened.back(), "raise");
  drag_region({0, 0, 40, 30});
  model().capture_chosen(true);
  // Flown, but the piece waits for the cut's words.
  ASSERT_EQ(model().draft.pieces.size(), 2u);
  EXPECT_TRUE(model().draft.pieces[1].excluded);
  // The spaces around the value are there to show that they are trimmed before the text becomes a
  // piece.
  sent[0].reply->send(AppAnswer::success(
      json::Value::from_json(nlohmann::json{{"kind", "text"}, {"value", " before the picture "}})));
  sent[0].reply.reset();
  // The answer reaches the model through posted work, so nothing changes in the list until this
  // runs.
  ui_.run_posted();
  // The words are inserted at index 1, ahead of the image, which moves to index 2; "earlier" keeps
  // its place.
  ASSERT_EQ(model().draft.pieces.size(), 3u);
  EXPECT_EQ(model().draft.pieces[0].input->text(), "earlier");
  EXPECT_EQ(model().draft.pieces[1].input->text(), "before the picture");
  EXPECT_TRUE(model().draft.pieces[1].creator_flag);
  EXPECT_TRUE(model().draft.pieces[2].path);
  EXPECT_FALSE(model().draft.pieces[2].excluded);
  EXPECT_EQ(model().dictation.phase, Dictation::Recording);
  // A cut whose answer never comes still settles the piece at its limit.
  model().start_capture();
  // Keeping the command in sent also keeps its reply sender alive, so the cut stays unanswered and
  // isn't cancelled before the limit.
  take();
  settle();
  model().capture_chosen(false);
  EXPECT_EQ(model().draft.pieces.size(), 4u);  // its placeholder waits
  // Running the timers of the answer limit ends the wait; the cancelled capture's placeholder then
  // goes, taking the list from 4 pieces back to 3.
  EXPECT_GE(run_timers_of(ui_, timings_.long_answer_limit), 1u);
  EXPECT_EQ(model().draft.pieces.size(), 3u);
  EXPECT_EQ(model().status_message, "Nolm didn't answer in time.");
  model().dictation.phase = Dictation::Idle;
}

TEST_F(CaptureFlow, KeysOfTheCaptureWindow) {
  model().start_capture();
  settle();
  // False means the key wasn't used by the capture, so it has no effect on the selection.
  EXPECT_FALSE(model().capture_key_pressed("a", false));
  EXPECT_TRUE(model().capture_key_pressed("enter", false));  // the whole screen
  EXPECT_EQ(model().capture_view->selection, (CaptureRect{0, 0, 800, 600}));
  EXPECT_TRUE(model().capture_key_pressed("enter", false));  // confirms, after the event
  // The second Enter only queues the confirmation, so the capture is still there until the posted
  // work runs.
  EXPECT_TRUE(model().capture);
  ui_.run_posted();
  EXPECT_FALSE(model().capture);
  ASSERT_EQ(model().draft.pieces.size(), 1u);
  EXPECT_TRUE(model().draft.pieces[0].path);
}

}  // namespace
}  // namespace nolm::devaze
