#pragma once
// Images of the view kit: SVG documents rasterised at the device pixel size
// they are shown at (once per size), and raw pixels.

#include <QImage>
#include <QSize>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace nolm::devaze::view {

class Image {
 public:
  // An SVG document; its identity is its bytes.
  static std::shared_ptr<const Image> svg(std::string document);
  // Pixels drawn once; shown scaled to the element's box. `document` is
  // the source they were drawn from, when there is one.
  static std::shared_ptr<const Image> pixels(QImage image, std::string document = {});

  const std::string& document() const { return document_; }
  bool is_svg() const { return fixed_.isNull() && !document_.empty(); }
  // The image at a device pixel size; SVGs are rendered on first use.
  const QImage& raster(QSize device_size) const;

 private:
  std::string document_;
  QImage fixed_;
  mutable std::map<std::pair<int, int>, QImage> rasters_;
};

// Renders an SVG document into a transparent image of that size.
QImage render_svg(const std::string& document, QSize device_size);

}  // namespace nolm::devaze::view
