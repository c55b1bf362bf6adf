/*
 * Joins the page's storage changes to the PageStore: a change is applied in memory, the start
 * script is rebuilt from the new items, and a timer writes the file a little later. A refused
 * change is logged and reaches neither the script nor the timer.
 */
#include "desktop/page_bridge.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "base/log.h"

namespace nolm::desktop {

namespace {
constexpr const char* kScriptName = "nolm-page-store";
// Changes come in bursts (a typed draft); one write for each burst.
constexpr int kSaveDelayMs = 250;
}  // namespace

PageBridge::PageBridge(const std::filesystem::path& file, QWebEngineProfile* profile,
                       QObject* parent)
    : QObject(parent), store_(file), profile_(profile) {
  if (auto loaded = store_.load(); !loaded)
    log_line("[page store err] " + log_safe(loaded.error()));
  save_timer_.setSingleShot(true);
  save_timer_.setInterval(kSaveDelayMs);
  connect(&save_timer_, &QTimer::timeout, this, [this] { flush(); });
  give_script();
}

void PageBridge::flush() {
  save_timer_.stop();
  if (auto saved = store_.save(); !saved) log_line("[page store err] " + log_safe(saved.error()));
}

void PageBridge::storeItem(const QString& change) {
  if (auto applied = store_.apply(change.toStdString()); !applied) {
    log_line("[page store err] " + log_safe(applied.error()));
    return;
  }
  give_script();
  // A running timer is not restarted: changes at 0, 100 and 200 ms share one write at about 250
  // ms, and steady typing cannot put it off.
  if (!save_timer_.isActive()) save_timer_.start();
}

void PageBridge::give_script() {
  auto* scripts = profile_->scripts();
  // insert() does not replace a script of the same name, so without this the outdated one would
  // stay and run too.
  for (const auto& old : scripts->find(kScriptName)) scripts->remove(old);
  QWebEngineScript script;
  script.setName(kScriptName);
  script.setSourceCode(QString::fromStdString(store_.page_script()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's own scripts run in this world; from another one they would not see the replaced
  // localStorage.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts->insert(script);
}

}  // namespace nolm::desktop
