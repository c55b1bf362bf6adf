/*
 * Moves pixels between Qt and CaptureImage: the primary screen is read into tightly packed RGBA
 * rows, and such rows are turned into a display image or into PNG and JPEG bytes. The outgoing
 * paths start from as_qimage, which only borrows the pixels, so each one copies, converts or
 * encodes before the CaptureImage can go away.
 */
#include "capture/capture_qt.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPixmap>
#include <QScreen>

#include <cmath>
#include <cstring>

#include "view/image_qt.h"

namespace nolm::devaze {

namespace {

QImage as_qimage(const CaptureImage& image) {
  // A view over the pixels; callers copy what they keep.
  return QImage(image.pixels.data(), int(image.width), int(image.height), int(image.width) * 4,
                QImage::Format_RGBA8888);
}

Result<std::vector<uint8_t>> encode(const QImage& image, const char* format, int quality,
                                    int compression) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  // A negative quality or compression leaves the writer's default in place.
  if (quality >= 0) writer.setQuality(quality);
  if (compression >= 0) writer.setCompression(compression);
  if (!writer.write(image))
    return std::unexpected("could not encode the " + std::string(format) + ": " +
                           writer.errorString().toStdString());
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<CaptureImage> grab_screen(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  // Qt takes the rectangle in points and answers device pixels.
  const qreal ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1;
  // The origin rounds down and the size rounds up, so fractional points do not shorten the grab.
  // At ratio 2 a width of 101 asks for 51 points, giving 102 pixels.
  QPixmap pixmap =
      screen->grabWindow(0, int(std::floor(x / ratio)), int(std::floor(y / ratio)),
                         int(std::ceil(width / ratio)), int(std::ceil(height / ratio)));
  if (pixmap.isNull()) return std::nullopt;
  QImage grabbed = pixmap.toImage().convertToFormat(QImage::Format_RGBX8888);
  // A grab cut short (a rectangle past the screen's edge) is no image, not
  // a smaller one.
  if (grabbed.isNull() || grabbed.width() < width || grabbed.height() < height) return std::nullopt;
  const int w = int(width), h = int(height);
  CaptureImage out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w) * h * 4)};
  // Copied row by row because the grab may be wider than asked and QImage pads its scan lines;
  // only the first w pixels of each row are kept.
  for (int row = 0; row < h; ++row)
    std::memcpy(out.pixels.data() + size_t(row) * w * 4, grabbed.constScanLine(row), size_t(w) * 4);
  for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

std::shared_ptr<const view::Image> to_render_image(const CaptureImage& image) {
  // The copy gives the shared image its own pixels, as the borrowed view would dangle once the
  // CaptureImage is freed or changed.
  return view::Image::pixels(as_qimage(image).copy());
}

CaptureEncoders qt_capture_encoders() {
  CaptureEncoders e;
  e.png = [](const CaptureImage& image) { return encode(as_qimage(image), "png", -1, 1); };
  e.jpeg = [](const CaptureImage& image, int quality) {
    // JPEG carries no alpha, so the fourth channel is dropped first.
    return encode(as_qimage(image).convertToFormat(QImage::Format_RGB888), "jpeg", quality, -1);
  };
  return e;
}

}  // namespace nolm::devaze
