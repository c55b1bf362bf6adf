#pragma once
// The page's stored items over the channel: the object "pageStore" takes
// each change the page makes, keeps the page's start script up to date (a
// reload reads the items as they are now) and writes the file soon after,
// and at once when the window goes. Only included by the desktop area.

#include <filesystem>

#include <QObject>
#include <QString>
#include <QTimer>

#include "desktop/page_store/page_store.h"

class QWebEngineProfile;

namespace nolm::desktop {

class PageBridge : public QObject {
  Q_OBJECT
 public:
  // Reads the store (a failure is logged, the store starts empty) and gives
  // the profile's pages its script.
  PageBridge(const std::filesystem::path& file, QWebEngineProfile* profile, QObject* parent);

  // Writes what is not written yet.
  void flush();

 public Q_SLOTS:
  void storeItem(const QString& change);

 private:
  void give_script();

  PageStore store_;
  QWebEngineProfile* profile_;
  QTimer save_timer_;
};

}  // namespace nolm::desktop
