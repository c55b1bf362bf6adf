/*
 * Holds either fixed pixels or an SVG source, which is rendered on demand and kept per device
 * size.
 */
#include "view/image_qt.h"

#include <QPainter>
#include <QSvgRenderer>

namespace nolm::devaze::view {

std::shared_ptr<const Image> Image::svg(std::string document) {
  auto image = std::make_shared<Image>();
  image->document_ = std::move(document);
  return image;
}

std::shared_ptr<const Image> Image::pixels(QImage pixels, std::string document) {
  auto image = std::make_shared<Image>();
  image->fixed_ = std::move(pixels);
  image->document_ = std::move(document);
  return image;
}

QImage render_svg(const std::string& document, QSize device_size) {
  QImage out(device_size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  // `fromRawData` does not copy, so `document` must outlive the renderer.
  QSvgRenderer renderer(QByteArray::fromRawData(document.data(), qsizetype(document.size())));
  // A document that fails to parse yields a fully transparent image, which `raster` then keeps
  // like any other.
  if (!renderer.isValid()) return out;
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, device_size.width(), device_size.height()));
  return out;
}

// Fixed pixels ignore the size asked for. The reference stays valid as further sizes are added,
// because map nodes do not move.
const QImage& Image::raster(QSize device_size) const {
  if (!is_svg()) return fixed_;
  auto key = std::make_pair(device_size.width(), device_size.height());
  auto found = rasters_.find(key);
  if (found != rasters_.end()) return found->second;
  return rasters_.emplace(key, render_svg(document_, device_size)).first->second;
}

}  // namespace nolm::devaze::view
