// Screen capture without a screen: cutting a region with its ink, saving it
// into the private capture folder, the overlay's region and stroke editing,
// and the flight's path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "capture/capture_image.h"
#include "capture/capture_state.h"
#include "capture/flight.h"
#include "capture/save.h"
#include "support/temp_dir.h"
#include "win/screen.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nolm::testing::TempDir;

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Each pixel's red is its x, green its y, blue 7.
CaptureImage pattern(uint32_t w, uint32_t h) {
  CaptureImage image{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = image.pixels.data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
    }
  return image;
}

CaptureImage black(uint32_t w, uint32_t h) {
  CaptureImage image{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

Rgb at(const CaptureImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}

TEST(CutCapture, RegionsAreRoundedAndClampedToTheImage) {
  const CaptureImage source = pattern(10, 10);
  struct Case {
    CaptureRect region;
    uint32_t w, h;
    Rgb first;  // the cut's top-left pixel
  } cases[] = {
      {{2, 3, 4, 5}, 4, 5, {2, 3, 7}},
      {{-3, 2, 4, 3}, 4, 3, {0, 2, 7}},       // negative x starts at 0
      {{1.5f, 0.4f, 2, 2}, 2, 2, {2, 0, 7}},  // halves away from zero
      {{5, 5, 0.4f, 3}, 1, 3, {5, 5, 7}},     // a width of 0.4 is one pixel
      {{8, 8, 50, 50}, 2, 2, {8, 8, 7}},      // cut at the edges
      {{0, 0, 10, 10}, 10, 10, {0, 0, 7}},
  };
  for (const auto& c : cases) {
    CaptureImage cut = cut_capture(source, {}, c.region);
    ASSERT_EQ(cut.width, c.w) << c.region.x << "," << c.region.y;
    ASSERT_EQ(cut.height, c.h);
    EXPECT_EQ(at(cut, 0, 0), c.first);
    EXPECT_EQ(at(cut, cut.width - 1, cut.height - 1),
              (Rgb{c.first.r + int(c.w) - 1, c.first.g + int(c.h) - 1, 7}));
  }
  // A region beyond the right edge gives nothing to paint on.
  EXPECT_TRUE(cut_capture(source, {Stroke{{{11, 5}}, 1}}, {12, 2, 4, 4}).empty());
  EXPECT_TRUE(cut_capture(source, {}, {2, 10, 4, 4}).empty());
}

TEST(CutCapture, InkIsSolidToOneAndAHalfPixelsAndGoneAtTwoAndAHalf) {
  // One point between pixel centres of row 10: 1.5 px to pixels 9 and 12,
  // 2.5 px to pixels 8 and 13.
  CaptureImage cut = cut_capture(black(20, 20), {Stroke{{{11, 10.5f}}, 1}}, {0, 0, 20, 20});
  const Rgb ink{255, 59, 48}, none{0, 0, 0};
  EXPECT_EQ(at(cut, 10, 10), ink);
  EXPECT_EQ(at(cut, 9, 10), ink);
  EXPECT_EQ(at(cut, 12, 10), ink);
  EXPECT_EQ(at(cut, 8, 10), none);
  EXPECT_EQ(at(cut, 13, 10), none);
  EXPECT_EQ(at(cut, 11, 14), none);
  EXPECT_EQ(cut.pixels[(10 * 20 + 10) * 4 + 3], 255);
}

TEST(CutCapture, OverlappingStrokesBlendTwiceAndFollowTheRegionsOrigin) {
  // Pixel (12, 10) lies 2 px from (10.5, 10.5): coverage 0.5 from each.
  const Stroke dot{{{10.5f, 10.5f}}, 1};
  CaptureImage once = cut_capture(black(20, 20), {dot}, {0, 0, 20, 20});
  EXPECT_EQ(at(once, 12, 10), (Rgb{128, 30, 24}));
  CaptureImage twice = cut_capture(black(20, 20), {dot, dot}, {0, 0, 20, 20});
  EXPECT_EQ(at(twice, 12, 10), (Rgb{192, 45, 36}));
  // Strokes are in the screen's pixels; the cut moves them with its origin.
  CaptureImage moved = cut_capture(black(40, 40), {Stroke{{{15.5f, 20.5f}}, 1}}, {5, 10, 20, 20});
  EXPECT_EQ(at(moved, 10, 10), (Rgb{255, 59, 48}));
  EXPECT_EQ(at(moved, 0, 0), (Rgb{0, 0, 0}));
  // A line paints along its whole length, not only at its points; points
  // that are no number or a stroke without points change nothing.
  CaptureImage line = cut_capture(
      black(30, 10),
      {Stroke{{{2.5f, 5.5f}, {27.5f, 5.5f}}, 1}, Stroke{{}, 2}, Stroke{{{NAN, NAN}}, 3}},
      {0, 0, 30, 10});
  for (uint32_t x = 2; x <= 27; ++x) EXPECT_EQ(at(line, x, 5), (Rgb{255, 59, 48})) << x;
  EXPECT_EQ(at(line, 15, 1), (Rgb{0, 0, 0}));
}

// Encoders that answer a given byte count, noting the qualities asked.
struct FakeEncoders {
  size_t png_size = 100;
  std::map<int, size_t> jpeg_sizes;
  std::vector<int> asked;
  CaptureEncoders encoders() {
    CaptureEncoders e;
    e.png = [this](const CaptureImage&) -> Result<std::vector<uint8_t>> {
      return std::vector<uint8_t>(png_size, 'p');
    };
    e.jpeg = [this](const CaptureImage&, int quality) -> Result<std::vector<uint8_t>> {
      asked.push_back(quality);
      return std::vector<uint8_t>(jpeg_sizes.count(quality) ? jpeg_sizes[quality] : 10,
                                  uint8_t('0' + quality % 10));
    };
    return e;
  }
};

TEST(SaveCapture, PngUpToFiveMebibytesThenJpegByFallingQuality) {
  TempDir scratch;
  const fs::path folder = captures_folder(scratch / "data");
  struct Case {
    size_t png;
    std::map<int, size_t> jpeg;
    std::string ext;
    size_t written;
    std::vector<int> asked;
  } cases[] = {
      {5242880, {}, ".png", 5242880, {}},
      {5242881, {{85, 4000}}, ".jpg", 4000, {85}},
      {9000000, {{85, 6000000}, {70, 5242881}, {50, 5242880}}, ".jpg", 5242880, {85, 70, 50}},
      // Every quality too large: quality 30's result is kept.
      {9000000,
       {{85, 6000003}, {70, 6000002}, {50, 6000001}, {30, 6000000}},
       ".jpg",
       6000000,
       {85, 70, 50, 30}},
  };
  for (const auto& c : cases) {
    FakeEncoders fake{c.png, c.jpeg, {}};
    auto saved = save_capture(pattern(4, 4), {folder, fake.encoders()});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->extension(), c.ext);
    EXPECT_EQ(fs::file_size(*saved), c.written);
    EXPECT_EQ(fake.asked, c.asked);
    EXPECT_TRUE(is_capture_name(saved->filename().string())) << *saved;
    fs::remove(*saved);
  }
  // The JPEG limit is checked before encoding.
  FakeEncoders fake{5242881, {}, {}};
  auto wide = save_capture(pattern(65536, 1), {folder, fake.encoders()});
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().find("too large for JPEG"), std::string::npos) << wide.error();
  EXPECT_TRUE(fake.asked.empty());
  // An encoder's failure is the save's.
  CaptureEncoders broken;
  broken.png = [](const CaptureImage&) -> Result<std::vector<uint8_t>> {
    return std::unexpected(std::string("no pixels"));
  };
  auto failed = save_capture(pattern(1, 1), {folder, broken});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no pixels");
}

TEST(SaveCapture, PrivateFolderAndFilesAndTwoSavesTwoNames) {
  TempDir scratch;
  const fs::path data = scratch / "data";
  const fs::path folder = captures_folder(data);
  EXPECT_EQ(folder.filename(), "nolm-devaze");
  FakeEncoders fake;
  auto first = save_capture(pattern(2, 2), {folder, fake.encoders()});
  auto second = save_capture(pattern(2, 2), {folder, fake.encoders()});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->filename(), second->filename());
  EXPECT_EQ(first->parent_path(), folder);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(*first), 0600u);
  // A folder left open to others is closed again.
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(save_capture(pattern(2, 2), {folder, fake.encoders()}));
  EXPECT_EQ(mode(folder), 0700u);
}

TEST(SaveCapture, RefusesAPlantedFolderAndLeavesTheSharedTemporaryFolderAlone) {
  TempDir scratch;
  // Another user's "nolm-devaze" in the temporary folder, as the old place.
  const fs::path tmp = scratch / "tmp";
  const fs::path shared = tmp / "nolm-devaze";
  fs::create_directories(shared);
  nolm::testing::write_file(shared / "Screenshot 0123abcd.png", "theirs");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  }
  nolm::testing::ScopedEnv env("TMPDIR", tmp.c_str());
  FakeEncoders fake;
  const fs::path data = scratch / "data";
  auto saved = save_capture(pattern(2, 2), {captures_folder(data), fake.encoders()});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parent_path().parent_path(), data);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(shared)) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"Screenshot 0123abcd.png"});

  // A link in the folder's place is refused, and nothing lands behind it.
  const fs::path elsewhere = scratch / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(scratch / "data2");
  fs::create_directory_symlink(elsewhere, captures_folder(scratch / "data2"));
  auto planted = save_capture(pattern(2, 2), {captures_folder(scratch / "data2"), fake.encoders()});
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find("is not a folder"), std::string::npos) << planted.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(CleanUpCaptures, DeletesEveryOldFileAndFollowsNoLink) {
  TempDir scratch;
  const fs::path folder = scratch / "nolm-devaze";
  fs::create_directories(folder);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2000000000));
  auto set_time = [&](const fs::path& p, std::chrono::nanoseconds age) {
    const auto when = (now - age).time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = (when - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  auto write_at = [&](const fs::path& p, std::chrono::nanoseconds age) {
    nolm::testing::write_file(p, "x");
    set_time(p, age);
  };
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  write_at(folder / "Screenshot 00000001.png", seconds(604800));  // exactly: stays
  write_at(folder / "Screenshot 00000002.jpg", seconds(604800) + nanoseconds(1000000));
  write_at(folder / "Screenshot 00000003.png", seconds(10));
  write_at(folder / "Screenshot 00000004.png", -seconds(3600));  // future: stays
  write_at(folder / "notes.png", seconds(9000000));              // any name goes
  write_at(folder / "Screenshot 0000000g.png", seconds(9000000));
  fs::create_directories(folder / "Screenshot 00000005.png");
  // A link pointing outside, old enough: the link goes, its target stays.
  const fs::path target = scratch / "precious.txt";
  write_at(target, seconds(9000000));
  fs::create_symlink(target, folder / "Screenshot 00000006.png");
  set_time(folder / "Screenshot 00000006.png", seconds(9000000));

  clean_up_captures(folder, now);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"Screenshot 00000001.png", "Screenshot 00000003.png",
                                         "Screenshot 00000004.png", "Screenshot 00000005.png"}));
  EXPECT_EQ(nolm::testing::read_file(target), "x");
  // A folder that is a link is not listed at all.
  const fs::path linked = scratch / "linked";
  fs::create_directory_symlink(folder, linked);
  clean_up_captures(linked, now + seconds(99999999));
  EXPECT_TRUE(fs::exists(folder / "Screenshot 00000003.png"));
}

CaptureState state_with_image(uint32_t w = 1000, uint32_t h = 800) {
  CaptureState s;
  s.image = black(w, h);
  return s;
}

void drag(CaptureState& s, CapturePoint from, CapturePoint to) {
  capture_press(s, from);
  if (!(from == to)) capture_drag_to(s, to);
  capture_release(s, to, !(from == to));
}

TEST(CaptureOverlayState, RegionDragsAndStrokes) {
  CaptureState s = state_with_image();
  drag(s, {100, 100}, {300, 250});
  ASSERT_TRUE(s.selection);
  EXPECT_EQ(*s.selection, (CaptureRect{100, 100, 200, 150}));
  // A stroke inside, then a 3 × 10 drag outside: the selection and the
  // stroke stay; a 4 × 4 drag replaces the region and drops the ink.
  drag(s, {150, 150}, {200, 160});
  ASSERT_EQ(s.strokes.size(), 1u);
  EXPECT_EQ(s.strokes[0].id, 1u);
  EXPECT_EQ(s.strokes[0].points.size(), 2u);
  EXPECT_EQ(s.undo.size(), 1u);
  drag(s, {500, 500}, {503, 510});
  EXPECT_EQ(*s.selection, (CaptureRect{100, 100, 200, 150}));
  EXPECT_EQ(s.strokes.size(), 1u);
  drag(s, {600, 600}, {596, 596});
  EXPECT_EQ(*s.selection, (CaptureRect{596, 596, 4, 4}));
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_TRUE(s.undo.empty());

  // A press and release without moving inside the region is a dot.
  set_capture_selection(s, {0, 0, 500, 500});
  drag(s, {50, 50}, {50, 50});
  ASSERT_EQ(s.strokes.size(), 1u);
  EXPECT_EQ(s.strokes[0].points.size(), 1u);
  EXPECT_EQ(s.strokes[0].id, 2u);
}

TEST(CaptureOverlayState, ClicksMovesUndoAndDelete) {
  CaptureState s = state_with_image();
  set_capture_selection(s, {0, 0, 500, 500});
  drag(s, {100, 100}, {200, 100});  // a line along y = 100
  ASSERT_EQ(s.undo.size(), 1u);
  s.undo.clear();
  // A click on the stroke selects it without an undo step.
  drag(s, {150, 105}, {150, 105});
  EXPECT_EQ(s.selected, 0u);
  EXPECT_TRUE(s.undo.empty());
  EXPECT_EQ(std::get<capture_bar::RegionTools>(capture_bar_for(s, 1000, 800)).undo_opacity, 0.4f);
  // Dragging it by 1 px leaves one step; undo puts it back.
  drag(s, {150, 100}, {151, 100});
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.strokes[0].points[0], (CapturePoint{101, 100}));
  EXPECT_EQ(std::get<capture_bar::RegionTools>(capture_bar_for(s, 1000, 800)).undo_opacity, 1.0f);
  capture_undo(s);
  EXPECT_EQ(s.strokes[0].points[0], (CapturePoint{100, 100}));
  EXPECT_FALSE(s.selected);
  // Delete takes the selected stroke away, undoably.
  s.selected = 0;
  EXPECT_EQ(capture_key(s, "delete", false), CaptureKeyResult::Handled);
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_EQ(capture_key(s, "z", false), CaptureKeyResult::None);
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_EQ(capture_key(s, "z", true), CaptureKeyResult::Handled);
  EXPECT_EQ(s.strokes.size(), 1u);
  // Ctrl+Z with nothing to undo changes nothing.
  s.undo.clear();
  capture_key(s, "z", true);
  EXPECT_EQ(s.strokes.size(), 1u);
}

TEST(CaptureOverlayState, HitTestingFindsTheLaterStrokeWithinTenPixels) {
  std::vector<Stroke> strokes{
      {{{0, 0}, {100, 0}}, 1}, {{{50, -50}, {50, 50}}, 2}, {{{300, 300}}, 3}};
  struct Case {
    CapturePoint p;
    std::optional<size_t> hit;
  } cases[] = {
      {{50, 0}, 1},                          // both: the later one
      {{20, 10}, 0},                         // 10 px counts
      {{20, 10.5f}, {}},   {{300, 310}, 2},  // one point: the distance to it
      {{307, 307.2f}, {}}, {{-10, 0}, 0},    // past the end, to the end point
  };
  for (const auto& c : cases)
    EXPECT_EQ(hit_test_strokes(strokes, c.p), c.hit) << c.p.x << "," << c.p.y;
}

TEST(CaptureOverlayState, KeysConfirmOnlyWithARegion) {
  CaptureState s = state_with_image(640, 480);
  EXPECT_EQ(capture_key(s, "enter", true), CaptureKeyResult::None);
  EXPECT_FALSE(s.selection);
  EXPECT_EQ(capture_key(s, "enter", false), CaptureKeyResult::Handled);
  EXPECT_EQ(*s.selection, (CaptureRect{0, 0, 640, 480}));
  EXPECT_EQ(capture_key(s, "enter", false), CaptureKeyResult::Confirm);
  EXPECT_EQ(capture_key(s, "escape", true), CaptureKeyResult::Cancel);
}

TEST(CaptureOverlayState, ToolbarPlacementAndSizeLabel) {
  const float W = 1600, H = 1000;
  CaptureState s = state_with_image(3200, 2000);
  s.scale = 2;
  auto start = std::get<capture_bar::StartTools>(capture_bar_for(s, W, H));
  EXPECT_EQ(start.left, 690);
  EXPECT_EQ(start.top, 936);
  // While dragging: the physical size, truncated; the label kept on screen.
  s.drag = CaptureRect{200, 200, 200.9f, 100};
  auto label = std::get<capture_bar::SizeLabel>(capture_bar_for(s, W, H));
  EXPECT_EQ(label.text, "200 \u00D7 100");
  EXPECT_FLOAT_EQ(label.left, 140.45f);
  EXPECT_EQ(label.top, 100 + 50 + 8.0f);
  s.drag = CaptureRect{3000, 1900, 200, 100};
  label = std::get<capture_bar::SizeLabel>(capture_bar_for(s, W, H));
  EXPECT_EQ(label.left, W - 100);
  EXPECT_EQ(label.top, H - 28);
  s.drag.reset();
  struct Case {
    CaptureRect selection;  // physical
    float left, top;
  } cases[] = {
      {{400, 400, 400, 200}, 190, 310},   // below
      {{400, 1600, 400, 380}, 190, 754},  // above: no room below
      {{0, 0, 3200, 2000}, 690, 954},     // inside its bottom edge
      {{0, 400, 40, 40}, 8, 230},         // kept 8 px from the left
      {{3100, 400, 100, 40}, 1372, 230},  // and 228 px from the right
  };
  for (const auto& c : cases) {
    set_capture_selection(s, c.selection);
    auto tools = std::get<capture_bar::RegionTools>(capture_bar_for(s, W, H));
    EXPECT_EQ(tools.left, c.left) << c.selection.x << "," << c.selection.y;
    EXPECT_EQ(tools.top, c.top) << c.selection.x << "," << c.selection.y;
  }
}

TEST(CaptureOverlayState, BrushMarkerOnlyInsideTheRegionWithNothingElseGoingOn) {
  CaptureState s = state_with_image();
  s.pointer = CapturePoint{50, 50};
  EXPECT_FALSE(brush_marker(s));
  set_capture_selection(s, {0, 0, 100, 100});
  EXPECT_EQ(brush_marker(s), (CapturePoint{50, 50}));
  s.pointer = CapturePoint{100, 100};  // edges included
  EXPECT_TRUE(brush_marker(s));
  s.pointer = CapturePoint{101, 50};
  EXPECT_FALSE(brush_marker(s));
  s.pointer = CapturePoint{50, 50};
  s.hovered = 0;
  EXPECT_FALSE(brush_marker(s));
  s.hovered.reset();
  s.drag = CaptureRect{0, 0, 1, 1};
  EXPECT_FALSE(brush_marker(s));
}

TEST(Flight, EaseAndPath) {
  struct Ease {
    float t, e;
  } eases[] = {{0, 0}, {0.25f, 0.349f}, {0.5f, 0.797f}, {0.75f, 0.961f}, {1, 1}};
  for (const auto& c : eases) EXPECT_NEAR(flight_ease(c.t), c.e, 0.0005f) << c.t;
  for (float t : {0.1f, 0.5f, 0.9f}) EXPECT_NEAR(ease_cubic_bezier(t, 0, 0, 1, 1), t, 1e-5f);

  const PointRect display{0, 0, 1920, 1080};
  struct Case {
    CaptureRect region;
    float scale;
    Placement placement;
    bool panel;
    PixelRect end;
  } cases[] = {
      {{0, 0, 960, 540}, 1, Placement::Top, false, {912, -7, 96, 54}},
      {{100, 100, 50, 40}, 1, Placement::Top, true, {935, 50, 50, 40}},  // never grows
      {{0, 0, 0, 10}, 1, Placement::Top, false, {960, 15, 1, 10}},       // width 0 is 1
      {{0, 0, 1920, 200}, 1, Placement::Bottom, false, {912, 1035, 96, 10}},
      {{0, 0, 1920, 1080}, 1, Placement::Bottom, true, {912, 933, 96, 54}},  // centre (960, 960)
      {{0, 0, 1920, 1080}, 2, Placement::Bottom, true, {1824, 1866, 192, 108}},
  };
  for (const auto& c : cases) {
    FlightPath path = plan_flight(c.region, c.scale, display, c.placement, c.panel);
    EXPECT_EQ(flight_frame(path, 1), c.end) << c.region.w << "x" << c.region.h;
    // The first placement is the captured rectangle itself.
    PixelRect first = flight_frame(path, 0);
    EXPECT_EQ(first.x, int32_t(c.region.x));
    EXPECT_EQ(first.w, std::max(int32_t(c.region.w), 1));
  }
  FlightPath path = plan_flight({0, 0, 1920, 1080}, 1, display, Placement::Bottom, true);
  EXPECT_EQ(path.target, (FlightVec{960, 960}));
  EXPECT_EQ(path.end_size, (FlightVec{96, 54}));
}

TEST(Flight, WithoutADisplayFliesTowardsTheCentredFallback) {
  const struct {
    ScreenInfo screen;
    PointRect bounds;
  } cases[] = {
      {{PointRect{10, 20, 1920, 1080}, std::nullopt, 1}, {10, 20, 1920, 1080}},
      {{std::nullopt, std::nullopt, 1, PointRect{0, 0, 1920, 1080}}, {320, 140, 1280, 800}},
      {{std::nullopt, std::nullopt, 2, PointRect{0, 0, 3840, 2160}}, {320, 140, 1280, 800}},
      {{std::nullopt, std::nullopt, 1, std::nullopt}, {0, 0, 1280, 800}},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_display_bounds(c.screen), c.bounds) << c.bounds.x;
  const ScreenInfo none{std::nullopt, std::nullopt, 1, PointRect{0, 0, 1920, 1080}};
  FlightPath path =
      plan_flight({0, 0, 10, 10}, 1, primary_display_bounds(none), Placement::Top, false);
  EXPECT_EQ(path.target, (FlightVec{960, 160}));
}

}  // namespace
}  // namespace nolm::devaze
