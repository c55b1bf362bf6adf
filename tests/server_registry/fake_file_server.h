#pragma once
// One file of another machine, answered as its "/file" route does, for
// tests of what reads it: each asked range is recorded, and a failure can
// be set in place of every answer.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_registry/remote_files.h"

namespace nolm::testing {

// Byte i is i * 7 mod 251.
inline std::string bytes_of(std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

struct FakeServer {
  std::string data;
  std::string type = "video/mp4";
  std::optional<std::string> failure;  // guarded by mutex
  mutable std::mutex mutex;
  std::vector<std::string> asked;  // "whole" or the Range value, in order; guarded by mutex
  // A ranged answer's body comes cut into chunks, as the real fetch's does.
  bool cut = true;
  // False: every answer is the whole file without a Content-Range, as from
  // a server that does not read Range.
  bool ranges = true;

  std::vector<std::string> take_asked() {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex);
    failure = std::move(error);
  }
  servers::FileFetch fetch() {
    return
        [this](std::optional<std::string> range, std::string, std::string,
               std::chrono::milliseconds) -> boost::asio::awaitable<Result<servers::ServerFile>> {
          std::optional<std::string> failed;
          {
            std::lock_guard lock(mutex);
            asked.push_back(range.value_or("whole"));
            failed = failure;
          }
          if (failed) co_return std::unexpected(*failed);
          servers::ServerFile file;
          file.content_type = type;
          if (!range || !ranges) {
            file.body = data;
          } else {
            auto span = servers::parse_range_header(*range);
            if (!span || span->first >= data.size())
              co_return std::unexpected(std::string("416 Range Not Satisfiable"));
            const std::uint64_t last =
                std::min<std::uint64_t>(span->last.value_or(~0ull), data.size() - 1);
            file.status = 206;
            file.body = data.substr(span->first, last - span->first + 1);
            file.content_range = "bytes " + std::to_string(span->first) + "-" +
                                 std::to_string(last) + "/" + std::to_string(data.size());
          }
          if (range && cut) {
            for (std::size_t at = 0; at < file.body.size(); at += servers::kChunkBytes)
              file.pieces.push_back(file.body.substr(at, servers::kChunkBytes));
            file.body.clear();
          }
          co_return file;
        };
  }
};

}  // namespace nolm::testing
