/*
 * Measuring and painting share one path: font_of turns the resolved style into a font and
 * shape_text breaks the string into lines a fixed height apart. The size that layout receives
 * therefore rests on the same line breaking as the drawing, as long as both use the same width.
 * elide_text cuts a single line, and paint_text uses it both for one-line ellipsis and for the
 * last line of a clamped text.
 */
#include "view/text_qt.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>

#include <cmath>

#include "input/text_input.h"

namespace nolm::devaze::view {

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QColor qcolour(const Colour& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

}  // namespace

QFont font_of(const ResolvedText& text) {
  QFont font;
  if (!text.family.empty()) font.setFamily(q(text.family));
  // Sizes round to whole pixels and stop at 1, because Qt refuses a pixel size of zero or less.
  font.setPixelSize(std::max(1, int(std::lround(text.size))));
  font.setWeight(QFont::Weight(std::clamp(text.weight, 100, 900)));
  return font;
}

std::unique_ptr<QTextLayout> shape_text(const QString& text, const QFont& font,
                                        std::optional<float> width, float line_height,
                                        const QList<QTextLayout::FormatRange>& formats) {
  auto layout = std::make_unique<QTextLayout>(text, font);
  QTextOption option;
  // With no width the whole text stays on one line. With one, a word too long for the line may
  // break inside itself rather than run over.
  option.setWrapMode(width ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout->setTextOption(option);
  if (!formats.isEmpty()) layout->setFormats(formats);
  layout->beginLayout();
  float y = 0;
  for (;;) {
    QTextLine line = layout->createLine();
    if (!line.isValid()) break;
    // A box narrower than its padding can pass a negative width, which counts as zero here.
    if (width) line.setLineWidth(std::max(0.0f, *width));
    line.setPosition(QPointF(0, y));
    y += line_height;
  }
  layout->endLayout();
  return layout;
}

std::string elide_text(const std::string& text, const QFont& font, float width) {
  QFontMetricsF metrics(font);
  if (metrics.horizontalAdvance(q(text)) <= width) return text;
  const QString ellipsis = QStringLiteral("\u2026");
  // The boundaries are few and ordered: the widest prefix that fits.
  std::vector<size_t> cuts;
  // Cuts are byte offsets just after each cluster, so the last one is the whole text.
  for (size_t at = 0; at < text.size();) {
    at = grapheme_after(text, at);
    cuts.push_back(at);
  }
  size_t lo = 0, hi = cuts.size();  // cuts[lo - 1] fits
  while (lo < hi) {
    // Rounding up keeps the search moving: with lo 3 and hi 4, mid is 4, so either lo rises or hi
    // falls. Rounding down would give 3 and loop forever once that prefix fits.
    size_t mid = (lo + hi + 1) / 2;
    if (metrics.horizontalAdvance(q(text.substr(0, cuts[mid - 1])) + ellipsis) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // When not even one cluster fits, the ellipsis stands alone, even if it is wider than the width.
  return (lo == 0 ? std::string() : text.substr(0, cuts[lo - 1])) + "\u2026";
}

Size QtTextMeasurer::measure(const std::string& text, const ResolvedText& style,
                             std::optional<float> max_width, bool wrap, uint32_t line_clamp) {
  QFont font = font_of(style);
  float line_height = line_height_of(style);
  auto layout = shape_text(q(text), font, wrap ? max_width : std::nullopt, line_height);
  int lines = layout->lineCount();
  if (line_clamp > 0) lines = std::min<int>(lines, int(line_clamp));
  float w = 0;
  for (int i = 0; i < lines; ++i) w = std::max(w, float(layout->lineAt(i).naturalTextWidth()));
  if (max_width) w = std::min(w, *max_width);
  // Rounding up, say 40.2 to 41, keeps the text from wrapping or being cut in a box of its own
  // measured width. Empty text still takes one line of height.
  return {std::ceil(w), line_height * float(std::max(1, lines))};
}

void paint_text(QPainter& painter, const std::string& text, const ResolvedText& style,
                const Rect& box, bool wrap, bool ellipsis, uint32_t line_clamp) {
  QFont font = font_of(style);
  float line_height = line_height_of(style);
  painter.setPen(qcolour(style.colour));
  painter.setFont(font);
  QFontMetricsF metrics(font);
  // Text sits in the middle of its line box.
  float baseline_pad = (line_height - float(metrics.height())) / 2;
  if (ellipsis) {
    std::string shown = elide_text(text, font, box.w);
    auto layout = shape_text(q(shown), font, std::nullopt, line_height);
    layout->draw(&painter, QPointF(box.x, box.y + baseline_pad));
    return;
  }
  auto layout =
      shape_text(q(text), font, wrap ? std::optional<float>(box.w) : std::nullopt, line_height);
  int lines = layout->lineCount();
  if (line_clamp == 0 || lines <= int(line_clamp)) {
    layout->draw(&painter, QPointF(box.x, box.y + baseline_pad));
    return;
  }
  // Clamped: the lines above the last shown one, then the rest cut on it.
  for (int i = 0; i + 1 < int(line_clamp); ++i) {
    layout->lineAt(i).draw(&painter, QPointF(box.x, box.y + baseline_pad));
  }
  QTextLine last = layout->lineAt(int(line_clamp) - 1);
  QString rest = layout->text().mid(last.textStart());
  std::string cut = elide_text(rest.toStdString(), font, box.w);
  auto tail = shape_text(q(cut), font, std::nullopt, line_height);
  tail->draw(&painter, QPointF(box.x, box.y + baseline_pad + float(line_clamp - 1) * line_height));
}

}  // namespace nolm::devaze::view
