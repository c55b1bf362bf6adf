#include "draft/image_size_qt.h"

#include <QImageReader>

#include <algorithm>

#include "view/image_qt.h"

namespace nolm::devaze {

namespace {

// Big enough for the card's 144 × 72 box at a scale of 2; both the card and
// the chips draw from it.
constexpr int kPreviewWidth = 288, kPreviewHeight = 144;

}  // namespace

std::optional<ImageSize> read_image_size_qt(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 0 || size.height() < 0) return std::nullopt;
  return ImageSize{uint32_t(size.width()), uint32_t(size.height())};
}

std::shared_ptr<const view::Image> piece_preview(DraftPiece& piece) {
  if (piece.preview) return piece.preview;
  if (!piece.path || !piece.image_size) return nullptr;
  QImageReader reader(QString::fromStdString(*piece.path));
  const auto [w, h] = *piece.image_size;
  if (w > 0 && h > 0) {
    const double s = std::min({1.0, double(kPreviewWidth) / w, double(kPreviewHeight) / h});
    reader.setScaledSize(QSize(std::max(1, int(w * s)), std::max(1, int(h * s))));
  }
  QImage image = reader.read();
  if (image.isNull()) {
    // Kept as a transparent pixel: a file that will not decode is not read
    // again on every frame.
    image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
  }
  piece.preview = view::Image::pixels(std::move(image));
  return piece.preview;
}

}  // namespace nolm::devaze
