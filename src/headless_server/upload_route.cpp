#include "headless_server/upload_route.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "attachments/uploads.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "headless_server/http_reply.h"
#include "headless_server/http_route.h"
#include "headless_server/request_head.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 8192;

// Received under a temporary of the store's kind, beside the data
// directory's files and outside every folder that listings and /file serve,
// renamed to its name once whole: a server ended mid-upload leaves only the
// temporary, which the next start sweeps away.
Result<store::DurableTemp> create_upload_temp(const fs::path& data_dir) {
  fs::path temp = data_dir / ("." + to_string(new_uuid_v4()) + ".tmp");
  auto made = store::DurableTemp::create(temp);
  if (!made)
    return std::unexpected(
        with_cause("could not create " + temp.string(), std::strerror(made.error().error)));
  return std::move(*made);
}

asio::awaitable<bool> write_chunk(int fd, std::string_view bytes) {
  auto job = [fd, bytes] { return store::write_all_fd(fd, bytes); };
  auto written = co_await runtime::spawn_blocking(std::move(job));
  co_return written&&* written;
}

// The bytes stored, or none when a read or a write failed.
asio::awaitable<std::optional<std::uint64_t>> copy_body(beast::tcp_stream& stream, int fd,
                                                        std::string_view kept,
                                                        std::uint64_t length) {
  std::uint64_t received = 0;
  kept = kept.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), length)));
  if (!kept.empty()) {
    if (!co_await write_chunk(fd, kept)) co_return std::nullopt;
    received = kept.size();
  }
  std::array<char, kCopyBuffer> buffer;
  while (received < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - received));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (!co_await write_chunk(fd, std::string_view(buffer.data(), n))) co_return std::nullopt;
      received += n;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return received;
}

// A body that did not arrive whole (or could not be kept) gets no reply: the
// connection closes and `error` goes to the log. The upload's fresh folder
// stays, empty, for the uploads' pruning.
Result<> drop_upload(std::string error) { return std::unexpected(std::move(error)); }

}  // namespace

asio::awaitable<Result<>> receive_upload(beast::tcp_stream& stream, RequestHead head,
                                         std::string_view serve_token) {
  std::optional<std::string> name;
  if (auto query = query_of(head.path)) {
    for (auto& [key, value] : parse_query(*query)) {
      if (key == "name" && !name) name = std::move(value);
    }
  }
  // An upload presents its token in the Authorization header only.
  std::string token = head.bearer_token.value_or("");
  if (!token_matches(token, serve_token))
    co_return co_await write_reply(stream, error_reply("401 Unauthorized"));
  auto length = head.content_length;
  if (!length) co_return co_await write_reply(stream, error_reply("411 Length Required"));
  if (*length > kUploadLimit)
    co_return co_await write_reply(stream, error_reply("413 Content Too Large"));
  auto target = co_await attachments::upload_path(name.value_or(""));
  if (!target) co_return co_await write_reply(stream, error_reply("400 Bad Request"));
  // curl sends this for bodies of 1 MiB and more and otherwise waits a second.
  if (head.expect_continue && *length > head.buffered.size()) {
    if (auto go = co_await write_reply(stream, "HTTP/1.1 100 Continue\r\n\r\n"); !go) co_return go;
  }

  const fs::path& path = *target;
  auto data_dir = co_await store::resolve_data_dir();
  if (!data_dir) co_return co_await write_reply(stream, error_reply("400 Bad Request"));
  auto create_job = [dir = *data_dir] { return create_upload_temp(dir); };
  auto created = co_await runtime::spawn_blocking(std::move(create_job));
  if (!created) co_return drop_upload(created.error());
  if (!*created) co_return drop_upload(created->error());
  std::optional<store::DurableTemp> temp(std::move(**created));

  auto received = co_await copy_body(stream, temp->fd(), head.buffered, *length);
  std::uint64_t stored = received.value_or(0);
  if (stored != *length) {
    auto drop_job = [&temp] { temp.reset(); };
    co_await runtime::spawn_blocking(std::move(drop_job));
    co_return drop_upload("upload ended at " + std::to_string(stored) + " of " +
                          std::to_string(*length) + " bytes");
  }
  auto replace_job = [&temp, &path] {
    return temp->replace(path, {}, store::ReplaceOptions{.sync = true});
  };
  auto replaced = co_await runtime::spawn_blocking(std::move(replace_job));
  if (!replaced) co_return drop_upload(replaced.error());
  if (!*replaced)
    co_return drop_upload(
        with_cause("could not write " + path.string(), std::strerror(replaced->error().error)));

  std::string body = utf8_lossy(path.native());
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_return co_await write_reply(stream, std::move(reply));
}

}  // namespace nolm::server
