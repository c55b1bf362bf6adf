// The orb's frame exports: the twelve sample frames against the golden
// images kept beside the tests, and one frame per CSV line.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QTimer>

#include "orb/orb.h"
#include "orb/orb_draw.h"
#include "shot.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "view/image_qt.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nolm::testing::TempDir;

bool testing_e2e_wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, 60000); }

// Each channel within one step of the other image's.
bool same_within_a_step(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  const QImage x = a.convertToFormat(QImage::Format_RGB888);
  const QImage y = b.convertToFormat(QImage::Format_RGB888);
  for (int row = 0; row < x.height(); ++row) {
    const uchar* p = x.constScanLine(row);
    const uchar* q = y.constScanLine(row);
    for (int i = 0; i < x.width() * 3; ++i)
      if (std::abs(int(p[i]) - int(q[i])) > 1) return false;
  }
  return true;
}

TEST(OrbExport, SampleFramesMatchTheGoldenImages) {
  TempDir scratch;
  const fs::path out = scratch / "deep" / "frames";
  ASSERT_TRUE(export_orb_samples(out));
  const fs::path golden = fs::path(NOLM_SOURCE_DIR) / "tests/devaze/orb-golden";
  size_t files = 0;
  for (const char* size : {"80", "24"}) {
    for (const char* look : {"rest", "rec-000", "rec-030", "rec-060", "rec-100", "transcribing"}) {
      const std::string name = std::string("orb") + size + "-" + look + ".png";
      QImage made(QString::fromStdString((out / name).string()));
      QImage want(QString::fromStdString((golden / name).string()));
      ASSERT_FALSE(made.isNull()) << name;
      ASSERT_FALSE(want.isNull()) << name;
      EXPECT_EQ(made.width(), std::string(size) == "80" ? 160 : 48) << name;
      EXPECT_TRUE(same_within_a_step(made, want)) << name;
      ++files;
    }
  }
  EXPECT_EQ(files, 12u);
}

TEST(OrbExport, OneFramePerCsvLineNamedByItsFirstField) {
  TempDir scratch;
  const fs::path csv = scratch / "levels.csv";
  nolm::testing::write_file(
      csv, "id,level,t,rec\nquiet,0,1,1\r\nloud,1,1,1\n\nshort,0.5\nsigned,+0.5\n");
  ASSERT_TRUE(export_orb_csv(csv, 24, 2, scratch / "out"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scratch / "out"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"loud.png", "quiet.png", "short.png", "signed.png"}));
  // A field the line lacks and a column the header lacks read 0.
  QImage shortest(QString::fromStdString((scratch / "out" / "short.png").string()));
  ASSERT_EQ(shortest.size(), QSize(48, 48));
  const std::vector<uint8_t> rgb = bgra_to_rgb(draw_orb({24, 0, 0.5f, 0, 0, 0, 0, 0}, 48));
  QImage want(rgb.data(), 48, 48, 48 * 3, QImage::Format_RGB888);
  EXPECT_TRUE(same_within_a_step(shortest, want));
  // A number may carry its sign, "+" as well as "-".
  QImage signed_level(QString::fromStdString((scratch / "out" / "signed.png").string()));
  EXPECT_TRUE(same_within_a_step(signed_level, want));
  QImage loud(QString::fromStdString((scratch / "out" / "loud.png").string()));
  EXPECT_FALSE(same_within_a_step(loud, shortest));
  // A name that would leave the folder is refused.
  nolm::testing::write_file(csv, "id,level\n../escaped,0\n");
  auto refused = export_orb_csv(csv, 24, 2, scratch / "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a frame name that is no file name: ../escaped");
  EXPECT_FALSE(fs::exists(scratch / "escaped.png"));
  // A file with only its header writes nothing, whatever its frame size.
  nolm::testing::write_file(csv, "id,level\n");
  EXPECT_TRUE(export_orb_csv(csv, 24, 2, scratch / "none"));
  EXPECT_TRUE(fs::is_empty(scratch / "none"));
  EXPECT_TRUE(export_orb_csv(csv, 20, 2000, scratch / "none"));
  // Only a carriage return before a line feed goes: the last line keeps its.
  nolm::testing::write_file(csv, "id,level\r\nlast\r");
  ASSERT_TRUE(export_orb_csv(csv, 24, 2, scratch / "kept"));
  EXPECT_TRUE(fs::exists(scratch / "kept" / "last\r.png"));
  // The file is read as UTF-8 text.
  nolm::testing::write_file(csv, "id,level\n\xff,0\n");
  auto unreadable = export_orb_csv(csv, 24, 2, scratch / "bytes");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "could not read " + csv.string() + ": it is not UTF-8 text");
  EXPECT_TRUE(fs::is_empty(scratch / "bytes"));
}

// A pixel count past the buffer's reach is refused, also one whose 32-bit
// product would wrap round into a small frame and write it without a word.
TEST(OrbExport, ACsvFrameTooLargeForItsBufferIsRefused) {
  TempDir scratch;
  const fs::path csv = scratch / "levels.csv";
  nolm::testing::write_file(csv, "id,level\nframe,0\n");
  struct Case {
    float size;
    uint32_t scale;
    std::string error;
  };
  const Case cases[] = {
      {20, 2000, "a frame of 40000 pixels is larger than 32767"},
      {2, 2147483649u, "a frame of 4294967298 pixels is larger than 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused = export_orb_csv(csv, c.size, c.scale, scratch / "out");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_FALSE(fs::exists(scratch / "out" / "frame.png"));
  }
}

// The panel's orb: drawn at its box's device pixels, moving for 3 s after
// the last dictation, then kept as it is.
TEST(OrbElement, ThePanelsOrbIsDrawnAndComesToRest) {
  TempDir scratch;
  nolm::testing::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  QCoreApplication* app = QCoreApplication::instance();
  Host host;
  host.after = [app](std::chrono::milliseconds d, std::function<void()> fn) {
    QTimer::singleShot(d, Qt::PreciseTimer, app, std::move(fn));
  };
  host.post = [app](std::function<void()> fn) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
  Devaze model(nullptr, std::make_shared<EventChannel>(), host, Timings{});
  {
    DevazeWindows windows(model);
    model.open_panel();
    view::ViewWindow* panel = windows.panel();
    ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
    const view::Element* orb = panel->find("orb-image");
    ASSERT_NE(orb, nullptr);
    const int n = int(std::lround(48 * panel->devicePixelRatioF()));
    EXPECT_EQ(orb->image->raster({}).size(), QSize(n, n));
    EXPECT_TRUE(panel->frame_timer_running());
    QImage shot = testing_view::shot(*panel);
    int brightest = 0;
    for (float y = orb->bounds.y; y < orb->bounds.bottom(); y += 2)
      brightest = std::max(
          brightest, testing_view::pixel(shot, orb->bounds.x + orb->bounds.w / 2, y).lightness());
    EXPECT_GT(brightest, 100);
    // At rest: no more frames, and the same image from one render to the next.
    ASSERT_TRUE(testing_e2e_wait([&] { return !panel->frame_timer_running(); }));
    const auto still = model.dictation.orb_image;
    panel->notify();
    panel->refresh();
    EXPECT_EQ(model.dictation.orb_image, still);
    model.hide_panel();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace nolm::devaze
