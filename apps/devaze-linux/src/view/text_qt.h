#pragma once
// Text of the view kit on Qt: fonts from the inherited style, soft wrapping
// with QTextLayout at whole-pixel line heights, and one-line cuts with "…"
// that never split a grapheme cluster.

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <string>

#include "view/layout.h"

class QPainter;

namespace nolm::devaze::view {

QFont font_of(const ResolvedText& text);

// The text laid out in lines `line_height` apart, wrapped at `width` when
// given; lines start at y = 0.
std::unique_ptr<QTextLayout> shape_text(const QString& text, const QFont& font,
                                        std::optional<float> width, float line_height,
                                        const QList<QTextLayout::FormatRange>& formats = {});

// The longest prefix that ends on a grapheme boundary and fits `width`
// with "…" after it; the text itself when it fits.
std::string elide_text(const std::string& text, const QFont& font, float width);

class QtTextMeasurer : public TextMeasurer {
 public:
  Size measure(const std::string& text, const ResolvedText& style, std::optional<float> max_width,
               bool wrap, uint32_t line_clamp) override;
};

// Paints an element's text into its content box.
void paint_text(QPainter& painter, const std::string& text, const ResolvedText& style,
                const Rect& box, bool wrap, bool ellipsis, uint32_t line_clamp);

}  // namespace nolm::devaze::view
