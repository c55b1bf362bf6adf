#include "desktop/schemes.h"

#include <QBuffer>
#include <QFile>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "base/log.h"
#include "server/asset_route.h"
#include "server/site.h"
#include "web_assets/asset_table.h"

namespace nolm::desktop {

namespace fs = std::filesystem;

namespace {

QByteArray mime_of(const std::string& type) {
  // Qt takes the bare type; the charset it finds itself.
  auto semi = type.find(';');
  return QByteArray::fromStdString(type.substr(0, semi));
}

void reply_bytes(QWebEngineUrlRequestJob* job, const std::string& type, std::string bytes) {
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(bytes));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_of(type), buffer);
}

class AppScheme : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    const auto* table = web_assets::installed_asset_table();
    if (url.host() != "app" || !table) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = web_assets::get_asset(*table, path);
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Qt's handler sets no headers: the page carries its policy itself.
    if (path == "/index.html")
      bytes = with_policy(server::with_hosts(server::with_site(*bytes, server::site_origin()), server::outside_hosts()),
                          server::desktop_content_security_policy(*table, path));
    reply_bytes(job, server::asset_type_for(path), std::move(*bytes));
  }
};

class AssetScheme : public QWebEngineUrlSchemeHandler {
 public:
  AssetScheme(SharedScope* scope, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), scope_(scope) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto path = asset_url_path(job->requestUrl().toString(QUrl::FullyEncoded).toStdString());
    std::error_code ec;
    fs::path canonical = path ? fs::canonical(*path, ec) : fs::path();
    bool allowed = false;
    if (path && !ec && fs::is_regular_file(canonical, ec)) {
      std::lock_guard lock(scope_->lock);
      allowed = in_asset_scope(scope_->scope, canonical);
    }
    if (!allowed) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    // A seekable device: Qt answers ranges from it.
    auto* file = new QFile(QString::fromStdString(canonical.string()), job);
    if (!file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    job->reply(mime_of(server::asset_type_for(canonical.string())), file);
  }

 private:
  SharedScope* scope_;
};

class ServerFileScheme : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QUrlQuery query(job->requestUrl());
    log_line("[nolmserver " + log_safe(query.queryItemValue("server").toStdString()) + "] " +
             log_safe(query.queryItemValue("path").toStdString()) +
             ": files of other machines are not available in this build yet.");
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  }
};

void add_scheme(const char* name) {
  QWebEngineUrlScheme scheme(name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

void register_schemes() {
  add_scheme("nolm-app");
  add_scheme("nolm-asset");
  add_scheme("nolmserver");
}

void install_schemes(QWebEngineProfile* profile, SharedScope* scope) {
  profile->installUrlSchemeHandler("nolm-app", new AppScheme(profile));
  profile->installUrlSchemeHandler("nolm-asset", new AssetScheme(scope, profile));
  profile->installUrlSchemeHandler("nolmserver", new ServerFileScheme(profile));
}

}  // namespace nolm::desktop
