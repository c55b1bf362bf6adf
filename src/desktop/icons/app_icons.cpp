#include "desktop/icons/app_icons.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include "apps_catalogue/catalogue.h"

namespace nolm::desktop {

std::optional<std::string> draw_app_icon(const std::string& icon) {
  static const bool ready = [] {
    // With no desktop's theme (a bare X session) Qt looks up no theme at
    // all, and some platforms search no XDG folder: the icon theme folders
    // and their fallback theme, hicolor, with the pixmaps folders for names
    // outside any theme.
    QStringList themes = QIcon::themeSearchPaths();
    QStringList pixmaps = QIcon::fallbackSearchPaths();
    auto add = [](QStringList& list, const QString& dir) {
      if (!list.contains(dir)) list.append(dir);
    };
    add(themes, QDir::homePath() + QStringLiteral("/.icons"));
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
      add(themes, dir + QStringLiteral("/icons"));
      add(pixmaps, dir + QStringLiteral("/pixmaps"));
    }
    QIcon::setThemeSearchPaths(themes);
    QIcon::setFallbackSearchPaths(pixmaps);
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
    return true;
  }();
  (void)ready;
  const QString name = QString::fromStdString(icon);
  QIcon qicon = icon.starts_with('/') ? QIcon(name) : QIcon::fromTheme(name);
  if (qicon.isNull()) return std::nullopt;
  QPixmap pixmap = qicon.pixmap(QSize(64, 64));
  if (pixmap.isNull()) return std::nullopt;
  // A smaller or oblong icon is scaled to fit and centred.
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPixmap fitted = pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    painter.drawPixmap((64 - fitted.width()) / 2, (64 - fitted.height()) / 2, fitted);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return std::string(png.constData(), static_cast<size_t>(png.size()));
}

void install_app_icons() {
  apps::set_icon_renderer([](const std::string& icon) -> std::optional<std::string> {
    auto* app = QCoreApplication::instance();
    if (!app) return std::nullopt;
    if (QThread::currentThread() == app->thread()) return draw_app_icon(icon);
    // Icons and pixmaps belong to the GUI thread; the listing waits for it.
    std::optional<std::string> drawn;
    QMetaObject::invokeMethod(
        app, [&] { drawn = draw_app_icon(icon); }, Qt::BlockingQueuedConnection);
    return drawn;
  });
}

}  // namespace nolm::desktop
