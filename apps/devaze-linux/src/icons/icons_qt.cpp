/*
 * Turns icon documents into shared images and places them in elements. An icon's colour is reduced
 * to bytes and its size to device pixels, and icon_image looks both up in a map owned by the
 * calling thread. On a miss it paints or renders the pixels and stores them; entries stay until
 * the thread ends.
 */
#include "icons/icons_qt.h"

#include <QPainter>
#include <QPainterPath>

#include <unordered_map>

#include "view/image_qt.h"

namespace nolm::devaze {

namespace {

// The colour fills the upper 32 bits, and the shift by 3 leaves the low bits for the kind, at most
// 4. Overlap from huge sizes only costs collisions, since key equality decides.
struct KeyHash {
  size_t operator()(const IconKey& k) const {
    return std::hash<uint64_t>()((uint64_t(k.rgba) << 32) ^ (uint64_t(k.pixel_size) << 3) ^
                                 uint64_t(k.kind));
  }
};

std::unordered_map<IconKey, std::shared_ptr<const view::Image>, KeyHash>& cache() {
  static thread_local std::unordered_map<IconKey, std::shared_ptr<const view::Image>, KeyHash> map;
  return map;
}

// The disc, then the arrow cleared out of it, at the document's opacity.
QImage paint_send_disc(uint32_t px, const view::Rgba8& c) {
  QImage out{int(px), int(px), QImage::Format_ARGB32_Premultiplied};
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(double(px) / 24, double(px) / 24);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(c.r, c.g, c.b, c.a));
  painter.drawEllipse(QPointF(12, 12), 11.5, 11.5);
  QPainterPath arrow;
  // These are the coordinates of the Send mask in icon_markup. Change both together, because the
  // image is stored with that document.
  arrow.moveTo(12, 17.25);
  arrow.lineTo(12, 7);
  arrow.moveTo(7.5, 11.25);
  arrow.lineTo(12, 6.75);
  arrow.lineTo(16.5, 11.25);
  // Clear mode erases whatever the pen covers, whatever its colour, so it must be set after the
  // disc is drawn.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  QPen pen(Qt::black, 1.75, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(arrow);
  return out;
}

// QtSvg applies a root opacity to each shape on its own, so where the
// magnifier's ring meets its handle the alpha doubles up; the opaque
// drawing is faded as one instead.
QImage render_faded(IconKind kind, uint32_t px, uint8_t alpha, const std::string& colour_text) {
  // At alpha 128 two overlapping strokes would reach about 0.75 opacity instead of 0.50. Drawn
  // opaque, the overlap looks like the rest and is faded once.
  QImage full =
      view::render_svg(icon_document(kind, px, 255, colour_text), QSize(int(px), int(px)));
  if (alpha == 255) return full;
  QImage out{int(px), int(px), QImage::Format_ARGB32_Premultiplied};
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setOpacity(double(alpha) / 255);
  painter.drawImage(0, 0, full);
  return out;
}

}  // namespace

std::shared_ptr<const view::Image> icon_image(IconKind kind, uint32_t pixel_size, uint32_t rgba,
                                              const std::string& colour_text) {
  // The key leaves out colour_text, so it must agree with rgba; otherwise the first caller's text
  // decides the image for later ones.
  IconKey key{kind, pixel_size, rgba};
  auto& map = cache();
  auto found = map.find(key);
  if (found != map.end()) return found->second;
  // Red is the lowest byte: 0x80332211 unpacks to red 0x11, green 0x22, blue 0x33 and alpha 0x80.
  const view::Rgba8 bytes{uint8_t(rgba), uint8_t(rgba >> 8), uint8_t(rgba >> 16),
                          uint8_t(rgba >> 24)};
  std::string document = icon_document(kind, pixel_size, bytes.a, colour_text);
  QImage pixels = kind == IconKind::Send ? paint_send_disc(pixel_size, bytes)
                                         : render_faded(kind, pixel_size, bytes.a, colour_text);
  auto image = view::Image::pixels(std::move(pixels), std::move(document));
  return map.emplace(key, std::move(image)).first->second;
}

size_t icon_cache_size() { return cache().size(); }

view::Element icon(IconKind kind, float size, const view::Colour& colour, float screen_scale) {
  view::Element e = view::div().flex_none().size(size, size);
  const view::Rgba8 bytes = view::to_rgba8(colour);
  e.image = icon_image(kind, device_pixels(size, screen_scale), view::pack_rgba(bytes),
                       view::colour_text(bytes));
  return e;
}

view::Element hint_text(const std::string& hint, float icon_size, const view::Colour& colour,
                        float screen_scale) {
  // The labels take no colour of their own here, while each icon is given it separately because
  // its pixels are already coloured.
  view::Element row = view::div().row().flex_none().items_center().text_colour(colour);
  for (const HintPart& part : hint_parts(hint)) {
    if (part.is_icon) {
      row.children.push_back(icon(part.icon, icon_size, colour, screen_scale));
      continue;
    }
    view::Element text = view::label(part.text);
    text.style.no_wrap = true;
    text.style.shrink = 0;
    row.children.push_back(std::move(text));
  }
  return row;
}

}  // namespace nolm::devaze
