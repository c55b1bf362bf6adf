#pragma once
// Files to and from other servers over their HTTP routes beside the
// WebSocket: "/upload" with the body streamed from the file and an
// "upload_progress" event per chunk read, and "/file", whole or by range,
// its answer held in memory up to a cap.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::servers {

inline constexpr std::uint64_t kUploadLargest = 104857600;
inline constexpr std::size_t kUploadChunk = 262144;
// The most of a fetched file held in memory: the response cache's budget.
inline constexpr std::size_t kFetchLargest = 67108864;

// Where a connected server's HTTP routes are: its connection's address as
// "http(s)://", its token, and for a relayed server the machine "via"
// names on the server that carries it. "no such server", "the server is
// not connected".
struct RequestBase {
  std::string base;
  std::string token;
  std::optional<std::string> via;
};
std::expected<RequestBase, std::string> server_http_base(std::string_view id);
// base + route + "?" with "via" first when relayed, then the pairs, each
// value form-encoded.
std::string server_route_url(const RequestBase& base, std::string_view route, std::string_view key,
                             std::string_view value);

// The chunks of an upload's body: each call reads once (up to 262144
// bytes) and, for bytes read, emits "upload_progress" {"id", "sent",
// "total"}; an empty piece is the end, a read error is passed on.
class UploadStream {
 public:
  // Reads into the buffer and answers the bytes read (0 at the end).
  using Reader = std::function<Result<std::size_t>(char* into, std::size_t room)>;
  UploadStream(Reader reader, std::string id, std::uint64_t total, events::EventSink* sink);
  Result<std::string> next();
  std::uint64_t sent() const { return sent_; }

 private:
  Reader reader_;
  std::string id_;
  std::uint64_t sent_ = 0;
  std::uint64_t total_ = 0;
  events::EventSink* sink_;
};

// The name a local file is uploaded and named under: its last component
// (lossy text), else the whole path (a path ending in "..", a root).
std::string upload_display_name(const std::filesystem::path& path);

// The file sent to the server; answers where the server stored it.
boost::asio::awaitable<Result<std::string>> upload_to_server(std::string id,
                                                             std::filesystem::path path,
                                                             std::string upload_id);

struct ServerFile {
  long status = 200;
  std::string content_type;
  std::optional<std::string> content_range;
  std::string body;
  // The body in pieces of the asked size, in place of `body`, when asked.
  std::vector<std::string> pieces;
};
// One file of the server (a range of it when `range` is given, sent as the
// "Range" header unchanged), within `limit` when one is given; the body cut
// into pieces of `piece_bytes` as it arrives when that is set.
boost::asio::awaitable<Result<ServerFile>> fetch_server_file(
    std::optional<std::string> range, std::string id, std::string path,
    std::chrono::milliseconds limit = std::chrono::milliseconds(0), std::size_t piece_bytes = 0);

// The cap on a fetched body (tests set it small); 0 restores the default.
void set_fetch_cap_for_tests(std::size_t cap);

}  // namespace nolm::servers
