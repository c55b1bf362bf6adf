#include "server_registry/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/form.h"
#include "base/log.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "machines/server_names.h"
#include "runtime/blocking.h"
#include "server_registry/registry.h"

namespace nolm::servers {

namespace {

std::atomic<std::size_t> fetch_cap{kFetchLargest};

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

// A header value as it may be shown: visible ASCII and tabs, not empty.
bool plain_visible(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Closes the file with the request.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<RequestBase, std::string> server_http_base(std::string_view id) {
  return with_servers([&]() -> std::expected<RequestBase, std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::unexpected(std::string(kNoSuchServer));
    if (!e->link || e->status != ServerStatus::Connected)
      return std::unexpected(std::string("the server is not connected"));
    RequestBase out{machines::base_address(e->link->first), e->link->second, std::nullopt};
    while (out.base.ends_with('/')) out.base.pop_back();
    if (e->via) out.via = e->via->second;
    return out;
  });
}

// The relaying server routes by the query's "via" (a header alone would have
// it answer from its own disk), and every value is encoded so that a file
// named "a&via=b" stays one name.
std::string server_route_url(const RequestBase& base, std::string_view route, std::string_view key,
                             std::string_view value) {
  std::string url = base.base + std::string(route) + "?";
  if (base.via) url += "via=" + form_urlencode(*base.via) + "&";
  url += std::string(key) + "=" + form_urlencode(value);
  return url;
}

UploadStream::UploadStream(Reader reader, std::string id, std::uint64_t total,
                           events::EventSink* sink)
    : reader_(std::move(reader)), id_(std::move(id)), total_(total), sink_(sink) {}

Result<std::string> UploadStream::next() {
  std::string chunk(kUploadChunk, '\0');
  auto read = reader_(chunk.data(), chunk.size());
  if (!read) return std::unexpected(read.error());
  if (*read == 0) return std::string();
  chunk.resize(*read);
  sent_ += *read;
  if (sink_) {
    sink_->emit("upload_progress", nlohmann::json{{"id", id_}, {"sent", sent_}, {"total", total_}});
  }
  return chunk;
}

std::string upload_display_name(const std::filesystem::path& path) {
  // Trailing separators and "." steps end no name: "/a/b/" and "/a/b/."
  // are named "b". A path ending in ".." (or with no name at all) names no
  // file of its own, so it goes by its whole path.
  std::string_view rest = path.native();
  for (;;) {
    if (rest.size() > 1 && rest.ends_with('/')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return utf8_lossy(path.native());
  return utf8_lossy(last);
}

asio::awaitable<Result<std::string>> upload_to_server(std::string id, std::filesystem::path path,
                                                      std::string upload_id) {
  const std::string name = upload_display_name(path);
  auto file = std::make_shared<OpenFile>();
  // Opening can wait (a slow disk, a pipe with no writer yet), so it runs on
  // the blocking pool like the reads, which curl makes on its pool thread.
  // A named job: g++ 12 loses track of a capturing temporary in co_await.
  auto open_file = [&path, &file]() -> Result<std::uint64_t> {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  };
  auto opened = co_await runtime::spawn_blocking(open_file);
  if (opened && !*opened) opened = std::unexpected(opened->error());
  if (!opened) co_return std::unexpected("Could not read " + name + ": " + opened.error());
  const std::uint64_t size = **opened;
  if (size > kUploadLargest)
    co_return std::unexpected(name + " is over 100MB, the most a remote server takes.");
  auto base = CO_TRY(server_http_base(id));

  auto stream = std::make_shared<UploadStream>(
      [file](char* into, std::size_t room) -> Result<std::size_t> {
        for (;;) {
          const ssize_t n = ::read(file->fd, into, room);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return std::unexpected(errno_text(errno));
        }
      },
      upload_id, size, installed_event_sink());
  http::HttpRequest request;
  request.method = "POST";
  request.url = server_route_url(base, "/upload", "name", name);
  // "Content-Type:" with no value keeps curl from calling the body a form.
  request.headers = {"Authorization: Bearer " + base.token, "Content-Type:"};
  request.body_source = [stream] { return stream->next(); };
  request.body_size = size;
  request.timeout = std::chrono::milliseconds(0);
  auto answer = co_await http::http_send(std::move(request));
  if (!answer) co_return std::unexpected("Could not upload " + name + ": " + answer.error().text);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("Could not upload " + name + " (" +
                              http::status_text(answer->status) +
                              "). Update Nolm on the server if it is older than this app.");
  }
  co_return utf8_lossy(answer->body);
}

asio::awaitable<Result<ServerFile>> fetch_server_file(std::optional<std::string> range,
                                                      std::string id, std::string path,
                                                      std::chrono::milliseconds limit,
                                                      std::size_t piece_bytes) {
  auto base = CO_TRY(server_http_base(id));
  const std::size_t cap = fetch_cap.load();
  http::HttpRequest request;
  request.url = server_route_url(base, "/file", "path", path);
  request.headers = {"Authorization: Bearer " + base.token};
  if (range) request.headers.push_back("Range: " + *range);
  request.timeout = limit;
  request.max_body = cap;
  request.piece_bytes = piece_bytes;
  auto answer = co_await http::http_send(std::move(request));
  if (!answer) {
    if (answer.error().kind == http::HttpFailureKind::too_large) {
      co_return std::unexpected("the file is larger than " + std::to_string(cap) +
                                " bytes, the most fetched at once; ask for a range of it");
    }
    co_return std::unexpected(answer.error());
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(http::status_text(answer->status));
  ServerFile file;
  file.status = answer->status;
  auto type = answer->header("content-type");
  file.content_type =
      type && plain_visible(*type) ? std::string(*type) : "application/octet-stream";
  if (auto span = answer->header("content-range"); span && plain_visible(*span))
    file.content_range = std::string(*span);
  file.body = std::move(answer->body);
  file.pieces = std::move(answer->pieces);
  co_return file;
}

void set_fetch_cap_for_tests(std::size_t cap) { fetch_cap = cap ? cap : kFetchLargest; }

}  // namespace nolm::servers
