// Drawing on the screen while dictating, with a fake window system, a fake
// link and a fake UI thread: the ink session made as recording begins with
// its hint count, Shift switching the layer, the strokes' ids, the region a
// commit grabs, both modes, and commits that never share a stroke.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "capture/ink_state.h"
#include "devaze/fake_ui.h"
#include "main/model.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

TEST(InkCrop, TheStrokesBoxGrownAndClamped) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<Stroke> strokes;
    std::optional<CaptureRect> want;
  };
  const Case cases[] = {
      {"one short stroke", {{{{10, 10}, {20, 20}}, 1}}, CaptureRect{0, 0, 184, 184}},
      {"the bottom-right corner",
       {{{{1900, 1070}, {1920, 1080}}, 1}},
       CaptureRect{1736, 906, 184, 174}},
      {"a point in the middle", {{{{960.5f, 540.25f}}, 1}}, CaptureRect{796, 376, 329, 329}},
      {"two strokes: their union",
       {{{{500, 500}}, 1}, {{{700, 600}}, 2}},
       CaptureRect{336, 336, 528, 428}},
      {"non-numbers skipped",
       {{{{nan, nan}}, 1}, {{{500, nan}, {nan, 500}, {600, 600}}, 2}},
       CaptureRect{336, 336, 428, 428}},
      {"only non-numbers", {{{{nan, nan}}, 1}}, std::nullopt},
      {"no points", {{{}, 1}}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"off the screen", {{{{-500, -500}}, 1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ink_crop_rect(c.strokes, 1920, 1080), c.want) << c.name;
  EXPECT_EQ(offset_strokes({{{{10, 20}, {30, 40}}, 7}}, {5, 10}),
            (std::vector<Stroke>{{{{5, 10}, {25, 30}}, 7}}));
}

TEST(InkStrokes, PressesMovesAndReleases) {
  InkSession ink;
  ink.scale = 1.5f;
  // Shift not held: no stroke, but the cursor follows.
  EXPECT_FALSE(start_ink_stroke(ink, {100, 40}));
  ink_pointer_move(ink, {10, 10});
  EXPECT_TRUE(ink.strokes.empty());
  EXPECT_EQ(ink.cursor, (CapturePoint{15, 15}));
  EXPECT_FALSE(end_ink_stroke(ink));
  ink.drawing = true;
  ASSERT_TRUE(start_ink_stroke(ink, {100, 40}));
  EXPECT_EQ(ink.strokes.back().id, 4294967297u);
  EXPECT_EQ(ink.strokes.back().points, (std::vector<CapturePoint>{{150, 60}}));
  ink_pointer_move(ink, {102, 40});
  EXPECT_EQ(ink.strokes.back().points.size(), 2u);
  // Shift up mid-stroke leaves the stroke going.
  ink.drawing = false;
  ink_pointer_move(ink, {104, 40});
  EXPECT_EQ(ink.strokes.back().points.size(), 3u);
  EXPECT_TRUE(end_ink_stroke(ink));
  ink_pointer_move(ink, {200, 40});
  EXPECT_EQ(ink.strokes.back().points.size(), 3u);
  ink.drawing = true;
  ASSERT_TRUE(start_ink_stroke(ink, {1, 1}));
  EXPECT_EQ(ink.strokes.back().id, 4294967298u);
}

struct InkShell {
  std::vector<std::string> calls;
  bool shift_alone = false;
  bool grab_fails = false;
  Shell shell() {
    Shell s;
    s.screen = [] { return ScreenInfo{PointRect{0, 0, 800, 600}, std::nullopt, 1}; };
    s.open = [](OwnWindow w, PointRect) -> std::optional<NativeWindow> {
      return w == OwnWindow::Pill ? 100 : 200;
    };
    s.close = [](OwnWindow) {};
    s.foreground = [] { return NativeWindow(7); };
    s.take_foreground = [](NativeWindow) { return NativeWindow(7); };
    s.set_shown = [this](OwnWindow w, bool shown) {
      calls.push_back(std::string(shown ? "show " : "hide ") +
                      (w == OwnWindow::Pill ? "pill" : "panel"));
    };
    s.raise = [this](OwnWindow) { calls.push_back("raise"); };
    s.grab = [this](int32_t x, int32_t y, int32_t w, int32_t h) -> std::optional<CaptureImage> {
      calls.push_back("grab " + std::to_string(x) + "," + std::to_string(y) + " " +
                      std::to_string(w) + "x" + std::to_string(h));
      if (grab_fails) return std::nullopt;
      return CaptureImage{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w) * h * 4, 90)};
    };
    s.render_image = [](const CaptureImage&) { return nullptr; };
    s.open_flight = [this](std::shared_ptr<const view::Image>,
                           PointRect) -> std::optional<FlightWindow> {
      calls.push_back("flight");
      return FlightWindow{1, 0};
    };
    s.close_flight = [](uint64_t) {};
    s.open_ink = [this](PointRect r, bool live) -> std::optional<NativeWindow> {
      calls.push_back(std::string("open ink ") + (live ? "live " : "frozen ") +
                      std::to_string(int(r.w)) + "x" + std::to_string(int(r.h)));
      return 500;
    };
    s.close_ink = [this] { calls.push_back("close ink"); };
    s.ink_click_through = [this](bool on) { calls.push_back(on ? "ink passes" : "ink takes"); };
    s.ink_shown = [this](bool shown) { calls.push_back(shown ? "show ink" : "hide ink"); };
    s.shift_alone_now = [this] { return shift_alone; };
    return s;
  }
};

class Inking : public ::testing::Test {
 protected:
  Inking() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    model_.shell = shell_.shell();
    model_.capture_files.folder = scratch_ / "captures";
    model_.capture_files.encoders.png = [](const CaptureImage& i) -> Result<std::vector<uint8_t>> {
      return std::vector<uint8_t>(size_t(i.width) * i.height, 1);
    };
  }
  std::vector<std::string> calls() { return std::exchange(shell_.calls, {}); }
  std::vector<Command> take() {
    std::vector<Command> out;
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) out.push_back(std::move(*c));
    return out;
  }
  // Recording begins: the start's null answer.
  void record() {
    take();  // what opening the panel asked
    model_.start_dictation();
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].name, "start_transcription");
    sent[0].reply->send(AppAnswer::success(json::Value::null()));
    ui_.run_posted();
    ASSERT_EQ(model_.dictation.phase, Dictation::Recording);
    for (auto& c : take()) pending_.push_back(std::move(c));  // the level ask
  }
  void stroke(std::vector<CapturePoint> points) {
    model_.ink_pressed(points.front());
    for (size_t i = 1; i < points.size(); ++i) model_.ink_moved(points[i]);
    model_.ink_released();
    ui_.run_posted();
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  InkShell shell_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  // The flight in one frame, its last.
  static Timings quick() {
    Timings t;
    t.flight_length = 0ms;
    return t;
  }
  Timings timings_ = quick();
  Devaze model_{link_, events_, ui_.host(), timings_};
  std::vector<Command> pending_;
};

TEST_F(Inking, TheFirstFiveStartsHintAndTheCountStopsAtFive) {
  struct Case {
    const char* file;  // devaze.json before, or none
    bool hint;
    uint32_t after;
  };
  const Case cases[] = {
      {nullptr, true, 1},
      {R"({"drawHints": "many"})", true, 1},
      {R"({"drawHints": 4})", true, 5},
      {R"({"drawHints": 5})", false, 5},
      {R"({"drawHints": 9})", false, 9},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(scratch_ / "config");
    if (c.file) {
      std::filesystem::create_directories(scratch_ / "config" / "nolm");
      testing::write_file(scratch_ / "config" / "nolm" / "devaze.json", c.file);
    }
    record();
    EXPECT_EQ(model_.draw_hint, c.hint) << (c.file ? c.file : "none");
    EXPECT_EQ(read_pref_count("drawHints"), c.after) << (c.file ? c.file : "none");
    ASSERT_TRUE(model_.ink_session);
    model_.cancel_dictation();
    EXPECT_FALSE(model_.ink_session);
    EXPECT_FALSE(model_.draw_hint);
    take();
  }
}

// A capture started while drawing takes its picture without the ink layer,
// hidden between the panel and the pill and shown again after the grab.
TEST_F(Inking, ACaptureWhileDrawingHidesTheLayerForItsGrab) {
  model_.open_panel();
  record();
  ASSERT_TRUE(model_.ink_overlay_window);
  calls();
  model_.start_capture();
  EXPECT_EQ(calls(), (std::vector<std::string>{"hide panel", "hide ink"}));
  EXPECT_EQ(run_timers_of(ui_, timings_.capture_settle), 1u);
  std::vector<std::string> after = calls();
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], "grab 0,0 800x600");
  EXPECT_EQ(after[1], "show panel");
  EXPECT_EQ(after[2], "show ink");
}

TEST_F(Inking, LiveLayerPassesClicksUntilShiftAndCommitsTheRegionAfterThePause) {
  model_.open_panel();  // a window was shown: the live layer
  ASSERT_TRUE(model_.window_shown);
  calls();
  record();
  EXPECT_EQ(calls(), (std::vector<std::string>{"open ink live 800x600", "ink passes", "raise"}));
  push_text_piece(model_.draft, "said before", true);
  // A press without Shift draws nothing.
  stroke({{10, 10}, {20, 20}});
  EXPECT_TRUE(model_.ink_session->strokes.empty());
  model_.handle(msg::ShiftAlone{true});
  EXPECT_EQ(calls(), (std::vector<std::string>{"ink takes"}));
  stroke({{10, 10}, {20, 20}});
  ASSERT_EQ(model_.ink_session->strokes.size(), 1u);
  EXPECT_FALSE(model_.draw_hint);
  // The drawing began: a placeholder after the speech, and a cut.
  ASSERT_EQ(model_.draft.pieces.size(), 2u);
  EXPECT_TRUE(model_.draft.pieces[1].excluded);
  auto cut = take();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, "cut_transcription");
  EXPECT_EQ(calls(), (std::vector<std::string>{"ink takes"}));  // re-applied at the stroke's end
  // A second stroke before the pause is up moves the commit to 1.5 s
  // after it: of the two timers the first finds a newer pause.
  stroke({{30, 30}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"ink takes"}));
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_pause), 2u);
  // Own windows (the layer too) hidden for the grab of the region.
  EXPECT_EQ(calls(), (std::vector<std::string>{"hide panel", "hide ink"}));
  // The grab waits for the commit's task, which runs on the next turn.
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_settle), 0u);
  ui_.run_posted();
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_settle), 1u);
  std::vector<std::string> after = calls();
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(after[0], "grab 0,0 194x194");
  EXPECT_EQ(after[1], "show panel");
  EXPECT_EQ(after[2], "show ink");
  EXPECT_TRUE(model_.ink_session->strokes.empty());
  EXPECT_TRUE(model_.ink_session->committed.empty());
  // The piece waits for the speech before it, then settles after it.
  EXPECT_TRUE(model_.draft.pieces[1].excluded);
  cut[0].reply->send(AppAnswer::success(
      json::Value::from_json(nlohmann::json{{"kind", "text"}, {"value", "and this"}})));
  ui_.run_posted();
  ASSERT_EQ(model_.draft.pieces.size(), 3u);
  EXPECT_EQ(model_.draft.pieces[1].input->text(), "and this");
  EXPECT_TRUE(model_.draft.pieces[2].path);
  EXPECT_FALSE(model_.draft.pieces[2].excluded);

  // A new drawing: its own placeholder and image, never the old strokes.
  stroke({{400, 300}, {410, 300}});
  take();
  EXPECT_EQ(model_.ink_session->strokes.size(), 1u);
  EXPECT_EQ(model_.ink_session->strokes[0].id, 4294967299u);
  calls();
  model_.handle(msg::ShiftAlone{false});
  EXPECT_EQ(calls(), (std::vector<std::string>{"ink passes"}));
  // Stopping commits the pending drawing first and closes the layer.
  model_.toggle_dictation();
  EXPECT_FALSE(model_.ink_session);
  std::vector<std::string> stopped = calls();
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), "close ink"), stopped.end());
  ui_.run_posted();
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_settle), 1u);
  after = calls();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], "grab 236,136 338x328");
}

TEST_F(Inking, ShiftUpMidStrokeKeepsThePointerUntilTheStrokeEnds) {
  model_.open_panel();
  record();
  model_.handle(msg::ShiftAlone{true});
  calls();
  model_.ink_pressed({50, 50});
  model_.handle(msg::ShiftAlone{false});
  model_.handle(msg::ShiftAlone{true});
  model_.handle(msg::ShiftAlone{false});
  EXPECT_TRUE(calls().empty());
  model_.ink_moved({60, 60});
  EXPECT_EQ(model_.ink_session->strokes[0].points.size(), 2u);
  model_.ink_released();
  ui_.run_posted();
  EXPECT_EQ(calls(), (std::vector<std::string>{"ink passes"}));
}

TEST_F(Inking, FrozenLayerOpensOnShiftOverAScreenshot) {
  record();
  EXPECT_TRUE(calls().empty());  // no window shown yet: nothing opens
  model_.handle(msg::ShiftAlone{true});
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_settle), 1u);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"grab 0,0 800x600", "open ink frozen 800x600", "ink takes"}));
  ASSERT_TRUE(model_.ink_screenshot);
  // Shift up with nothing drawn: the layer goes.
  model_.handle(msg::ShiftAlone{false});
  EXPECT_EQ(calls(), (std::vector<std::string>{"close ink"}));
  EXPECT_FALSE(model_.ink_screenshot);
  // Drawn on: the commit cuts the screenshot, grabbing nothing new.
  model_.handle(msg::ShiftAlone{true});
  run_timers_of(ui_, timings_.ink_settle);
  calls();
  stroke({{100, 100}, {120, 100}});
  take();
  model_.handle(msg::ShiftAlone{false});
  EXPECT_TRUE(calls().empty());  // strokes on it: it stays
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_pause), 1u);
  // The cut happens in the commit's task, not inside the commit.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(model_.ink_session->strokes.size(), 1u);
  ui_.run_posted();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close ink", "flight"}));
  ASSERT_EQ(model_.draft.pieces.size(), 1u);
  // Shift held when the grab fails: nothing opens.
  shell_.grab_fails = true;
  model_.handle(msg::ShiftAlone{true});
  run_timers_of(ui_, timings_.ink_settle);
  EXPECT_EQ(calls(), (std::vector<std::string>{"grab 0,0 800x600"}));
  EXPECT_FALSE(model_.ink_overlay_window);
}

TEST_F(Inking, ShiftHeldAsRecordingBeginsDrawsAtOnceAndADiscardedDrawingLeavesNoPiece) {
  model_.open_panel();
  shell_.shift_alone = true;
  record();
  EXPECT_TRUE(model_.ink_session->drawing);
  // Strokes of non-numbers: nothing to crop, the placeholder goes.
  const float nan = std::nanf("");
  stroke({{nan, nan}});
  take();
  ASSERT_EQ(model_.draft.pieces.size(), 1u);
  EXPECT_EQ(run_timers_of(ui_, timings_.ink_pause), 1u);
  EXPECT_TRUE(model_.draft.pieces.size() == 1u);  // waits for the cut
  model_.cancel_dictation();                      // the cut's answer will never count
  EXPECT_TRUE(model_.draft.pieces.empty() || model_.draft.pieces[0].excluded);
  // Without a pill or panel shown, Shift with no session does nothing.
  Devaze fresh(link_, events_, ui_.host(), timings_);
  fresh.shell = shell_.shell();
  calls();
  fresh.handle(msg::ShiftAlone{true});
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace nolm::devaze
