// bench-deps: nolm_devaze_qt
// The overlay's view kit on a 544-pixel panel of 200 rows with text and
// icons: building the tree, laying it out and painting it, beside painting
// the same rectangles, texts and icons with QPainter directly.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>

#include "icons/icons_qt.h"
#include "panel/kit.h"
#include "view/image_qt.h"
#include "view/layout.h"
#include "view/text_qt.h"
#include "view/window_qt.h"

namespace {

using namespace nolm::devaze;
using namespace nolm::devaze::view;

// Draws one panel in two ways onto images of equal size. ViewKit builds the element tree, lays it
// out and paints it anew in each iteration; DirectPainter draws at coordinates worked out by hand.
// Those coordinates repeat the padding, gap and row height set in panel_tree(), so a change there
// has to be carried over or the two no longer draw the same thing. Both count rows as items, which
// makes their rates comparable.
constexpr int kRows = 200;
constexpr float kWidth = 544;

std::string title(int i) {
  return "Task " + std::to_string(i) + ": tidy the upload retries and their log lines";
}

// With 8 pixels of padding, rows 30 high and a gap of 2, row i starts at 8 + 32 * i.
Element panel_tree() {
  Element root = div().with_id("panel").bg(hsla(0, 0, 0.08f, 1)).padding(Edges::all(8)).gap(2);
  root.style.width = px(kWidth);
  for (int i = 0; i < kRows; ++i) {
    Element row = hover_fill_008(div()
                                     .with_id("task" + std::to_string(i))
                                     .row()
                                     .items_center()
                                     .gap(8)
                                     .padding(Edges::xy(10, 0))
                                     .height(px(30))
                                     .rounded(8));
    row.children.push_back(icon(IconKind::Return, 14, white(0.6f), 1));
    // The title takes the width left over by the icon and the time, and is cut short when it does
    // not fit; the time beside it keeps its own width.
    row.children.push_back(label(title(i)).flex_1().truncate().text_colour(white(0.75f)));
    row.children.push_back(label("3m").flex_none().text_colour(white(0.4f)).text_size(11));
    root.children.push_back(std::move(row));
  }
  return root;
}

QImage canvas() {
  // 200 rows of 32 plus 16 for the padding make 6,416 pixels, two more than needed because no gap
  // follows the last row.
  QImage image(int(kWidth), kRows * 32 + 16, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels until it is filled.
  image.fill(Qt::transparent);
  return image;
}

void ViewKit(benchmark::State& state) {
  QImage image = canvas();
  QtTextMeasurer measurer;
  for (auto _ : state) {
    Element tree = panel_tree();
    // Painting relies on the positions that layout works out, so it has to come first.
    layout(tree, {kWidth, float(image.height())}, measurer);
    QPainter painter(&image);
    paint_tree(painter, tree, {});
    benchmark::DoNotOptimize(tree.bounds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same rectangles, texts and icons with no tree, layout or hit boxes.
void DirectPainter(benchmark::State& state) {
  QImage image = canvas();
  const auto mark_colour = to_rgba8(white(0.6f));
  // Made once before the loop, so an iteration pays for raster() and the drawing but not for
  // creating the icon.
  auto mark = icon_image(IconKind::Return, 14, pack_rgba(mark_colour), colour_text(mark_colour));
  ResolvedText text;
  text.colour = white(0.75f);
  ResolvedText small;
  small.colour = white(0.4f);
  small.size = 11;
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Zero saturation at lightness 0.08 is this same grey, so the background matches the panel's.
    painter.fillRect(QRectF(0, 0, kWidth, image.height()), QColor::fromRgbF(0.08f, 0.08f, 0.08f));
    for (int i = 0; i < kRows; ++i) {
      float y = 8 + float(i) * 32;
      // The icon's x is 8 of panel padding plus 10 of row padding; 8 down centres 14 pixels in a
      // row of 30. The title then starts at 18 + 14 + 8 = 40.
      painter.drawImage(QRectF(18, y + 8, 14, 14), mark->raster({}));
      paint_text(painter, title(i), text, {40, y + 6, 440, 18}, false, true, 0);
      paint_text(painter, "3m", small, {500, y + 8, 20, 14}, false, false, 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(DirectPainter)->Unit(benchmark::kMillisecond);
BENCHMARK(ViewKit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt chooses its platform while this object is constructed, so the variable is set before it;
  // offscreen needs no display. The object must also exist before the benchmarks run, since
  // drawing text uses Qt's fonts.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
