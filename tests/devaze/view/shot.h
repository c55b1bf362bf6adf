#pragma once
// Grabbing a view window as the user would see it, and reading its pixels
// at logical coordinates.

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <filesystem>
#include <string>

#include "support/source_paths.h"
#include "view/window_qt.h"

namespace nolm::devaze::testing_view {

inline QImage shot(view::ViewWindow& window) {
  window.refresh();
  return window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The pixel under a logical point.
inline QColor pixel(const QImage& image, float x, float y) {
  qreal ratio = image.devicePixelRatio();
  return image.pixelColor(int(x * ratio), int(y * ratio));
}

inline bool near(const QColor& c, int r, int g, int b, int tolerance = 6) {
  return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
         std::abs(c.blue() - b) <= tolerance;
}

// The pointer moved over a window that need not be on screen, as the
// window system reports it.
inline void move_pointer(QWidget* window, QPoint at) {
  QMouseEvent move(QEvent::MouseMove, QPointF(at), window->mapToGlobal(QPointF(at)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
}

// Saved beside the build for review; the checks never read them back.
inline void save_for_review(const QImage& image, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(NOLM_BINARY_DIR) / "tests/devaze/view/gallery";
  std::filesystem::create_directories(dir);
  image.save(QString::fromStdString((dir / (name + ".png")).string()));
}

}  // namespace nolm::devaze::testing_view
