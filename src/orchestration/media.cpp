#include "orchestration/media.h"

#include "base/unicode.h"
#include "recording/media.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace fs = std::filesystem;

asio::awaitable<Result<protocol::Response>> add_session_media(const protocol::AddVideo& req,
                                                              MediaKind kind) {
  auto found_or = co_await store::find_session(req.session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + req.session_id);
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  // The session's own folder, the one its links name and its removal
  // deletes; the id becomes a path component only as one plain name.
  const std::string& id = req.session_id;
  if (id.empty() || id.front() == '.' ||
      id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
          std::string::npos) {
    co_return std::unexpected("no session " + id);
  }
  // The import names the file from a sanitised `name`, so it stays in this
  // folder whatever the agent passed.
  fs::path folder = dir / "browser" / "recordings" / id;
  fs::path source = req.path;
  std::optional<std::string> name = req.name;
  const bool images_only = kind == MediaKind::Image;
  auto job = [source, folder, name, images_only] {
    return recording::import_media_job(source, folder, name, images_only);
  };
  auto imported_or = co_await runtime::spawn_blocking(std::move(job));
  auto imported = CO_TRY(std::move(imported_or));
  if (!imported) co_return protocol::Response(protocol::response::Error{imported.error()});
  co_return protocol::Response(protocol::response::Video{utf8_lossy(imported->native())});
}

namespace {

asio::awaitable<protocol::Response> answer_media(const protocol::AddVideo& req, MediaKind kind) {
  auto answer = co_await add_session_media(req, kind);
  if (!answer) co_return protocol::response::Error{answer.error()};
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<protocol::Response> handle_request(RequestContext&, const protocol::AddVideo& req) {
  co_return co_await answer_media(req, MediaKind::Video);
}

asio::awaitable<protocol::Response> handle_request(RequestContext&, const protocol::AddImage& req) {
  co_return co_await answer_media(req, MediaKind::Image);
}

}  // namespace nolm::orchestration
