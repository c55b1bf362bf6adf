#include "desktop/schemes.h"

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "base/log.h"
#include "desktop/remote_file_device.h"
#include "headless_server/asset_route.h"
#include "headless_server/site.h"
#include "runtime/background.h"
#include "web_assets/asset_table.h"

namespace nolm::desktop {

namespace fs = std::filesystem;
namespace asio = boost::asio;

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
      bytes = with_policy(server::with_hosts(server::with_site(*bytes, server::site_origin()),
                                             server::outside_hosts()),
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

// Results of the runtime come back to the jobs on the GUI thread through
// this object, which lives as long as the process: a job may be gone by
// then, and is looked at there only.
QObject* gui_context() {
  static QObject* context = new QObject();
  return context;
}

template <class F>
void on_gui(F f) {
  QMetaObject::invokeMethod(gui_context(), std::move(f), Qt::QueuedConnection);
}

using JobRef = QPointer<QWebEngineUrlRequestJob>;

// A failed fetch fails the job: the page sees a network error.
void fail_job(const JobRef& job, const servers::FileKey& key, const std::string& error) {
  servers::log_remote_failure(key, error);
  on_gui([job] {
    if (job) job->fail(QWebEngineUrlRequestJob::RequestFailed);
  });
}

// The bytes a ranged request is answered from: Qt cuts the range itself
// from a device over the chunks, whatever the Range says; the chunks the
// range starts in come first, since the device's size is the file's total.
struct RangedRead {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> suffix;
};

RangedRead ranged_read(const std::string& range) {
  const auto span = servers::parse_range_header(range);
  const std::uint64_t first = span ? span->first : 0;
  return {first, servers::part_end(first, span ? span->last : std::nullopt),
          span ? std::nullopt : servers::parse_suffix_range(range)};
}

void reply_with_part(QWebEngineUrlRequestJob* job, servers::RemoteFiles& files,
                     servers::FileKey key, servers::FilledPart part,
                     std::optional<std::uint64_t> suffix) {
  const std::string type = part.content_type;
  const std::uint64_t total = part.total;
  auto* device = new RemoteFileDevice(files, std::move(key), std::move(part), job);
  // Qt answers a suffix range with its bounds but reads from where the
  // device stands: it is put there first.
  if (suffix) device->seek(static_cast<qint64>(*suffix < total ? total - *suffix : 0));
  job->reply(mime_of(type), device);
}

// Without a Range: the whole file from memory. With one whose chunks are
// not all kept: the part once fetched (see RangedRead).
asio::awaitable<void> serve_remote_file(servers::FileKey key, std::optional<std::string> range,
                                        JobRef job) {
  servers::RemoteFiles& files = servers::remote_files();
  if (!range) {
    auto whole = co_await servers::read_whole_file(files, key);
    if (!whole) co_return fail_job(job, key, whole.error());
    on_gui([job, file = std::move(*whole)] {
      if (!job) return;
      auto* buffer = new QBuffer(job);
      buffer->setData(file.body->data(), static_cast<qsizetype>(file.body->size()));
      buffer->open(QIODevice::ReadOnly);
      job->reply(mime_of(file.content_type), buffer);
    });
    co_return;
  }
  const RangedRead read = ranged_read(*range);
  auto part = co_await servers::fill_part(files, key, read.first, read.end);
  if (!part) co_return fail_job(job, key, part.error());
  on_gui([job, key, filled = std::move(*part), suffix = read.suffix, &files]() mutable {
    if (job) reply_with_part(job, files, std::move(key), std::move(filled), suffix);
  });
  co_await servers::read_ahead(files, std::move(key), read.first, read.end);
}

class ServerFileScheme : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    (void)gui_context();
    auto query =
        servers::parse_remote_query(job->requestUrl().query(QUrl::FullyEncoded).toStdString());
    std::optional<std::string> range;
    const auto headers = job->requestHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it.key().compare("range", Qt::CaseInsensitive) == 0)
        range = servers::usable_range_value(it.value().toStdString());
    }
    servers::FileKey key{std::move(query.server), std::move(query.path)};
    // Kept chunks are answered here: a trip to the runtime and back would
    // wait on this thread, which also draws the window.
    if (range) {
      servers::RemoteFiles& files = servers::remote_files();
      const RangedRead read = ranged_read(*range);
      if (auto part = servers::kept_part(files.chunks, key, read.first, read.end)) {
        // The page reads on meanwhile: the fetch it will need next, if any,
        // is started now, while it takes this part.
        runtime::spawn_background(servers::read_ahead(files, key, read.first, read.end));
        reply_with_part(job, files, std::move(key), std::move(*part), read.suffix);
        return;
      }
    }
    runtime::spawn_background(serve_remote_file(std::move(key), std::move(range), JobRef(job)));
  }
};

// This engine's fetch() reads no scheme of an embedder's (Qt 6.4 has no
// flag for it), while XMLHttpRequest does: the page's fetch() of its own
// files goes through one, under the same policy and handler. Every other
// request is fetch()'s own.
constexpr const char* kAppFetch = R"js((function () {
  var own = window.fetch;
  var aborted = function () {
    return new DOMException("The user aborted a request.", "AbortError");
  };
  var headersOf = function (xhr) {
    var headers = new Headers();
    xhr.getAllResponseHeaders().split("\r\n").forEach(function (line) {
      var at = line.indexOf(":");
      if (at > 0) headers.append(line.slice(0, at).trim(), line.slice(at + 1).trim());
    });
    return headers;
  };
  window.fetch = function (input, init) {
    var request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return own.apply(this, arguments);
    }
    if (new URL(request.url).protocol !== "nolm-app:" ||
        (request.method !== "GET" && request.method !== "HEAD"))
      return own.apply(this, arguments);
    return new Promise(function (resolve, reject) {
      var signal = request.signal;
      if (signal.aborted) return reject(aborted());
      var xhr = new XMLHttpRequest();
      xhr.open(request.method, request.url);
      xhr.responseType = "arraybuffer";
      request.headers.forEach(function (value, name) { xhr.setRequestHeader(name, value); });
      xhr.onload = function () {
        try {
          var empty = request.method === "HEAD" || xhr.status === 204 || xhr.status === 304;
          resolve(new Response(empty ? null : xhr.response, {
            status: xhr.status, statusText: xhr.statusText, headers: headersOf(xhr)
          }));
        } catch (e) {
          reject(new TypeError("Failed to fetch"));
        }
      };
      xhr.onerror = xhr.ontimeout = function () { reject(new TypeError("Failed to fetch")); };
      xhr.onabort = function () { reject(aborted()); };
      signal.addEventListener("abort", function () { xhr.abort(); });
      xhr.send();
    });
  };
})();)js";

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
  QWebEngineScript fetch;
  fetch.setName("nolm-app-fetch");
  fetch.setSourceCode(QString::fromUtf8(kAppFetch));
  fetch.setInjectionPoint(QWebEngineScript::DocumentCreation);
  fetch.setWorldId(QWebEngineScript::MainWorld);
  fetch.setRunsOnSubFrames(false);
  profile->scripts()->insert(fetch);
}

}  // namespace nolm::desktop
