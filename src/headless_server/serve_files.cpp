#include "headless_server/serve_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/file_stamp.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/utilities.h"

namespace nolm::server {

bool is_serve_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string new_serve_token() {
  std::string token;
  for (int half = 0; half < 2; ++half) {
    for (char c : to_string(new_uuid_v4())) {
      if (c != '-') token += c;
    }
  }
  return token;
}

Result<std::string> read_or_create_token(const fs::path& path) {
  // Any read failure only means there is no usable token.
  std::string token;
  if (auto text = store::read_text_blocking(path); text && *text) {
    std::string_view trimmed = trim_white_space(**text);
    if (is_serve_token(trimmed)) token = std::string(trimmed);
  }
  if (token.empty()) token = new_serve_token();
  // Written back even when it was kept: the file then holds the token alone
  // and is private again, which the clients that read it insist on.
  if (auto written = store::write_atomic_sync(path, token); !written) {
    return std::unexpected(with_cause("could not write " + path.string(), written.error()));
  }
  return token;
}

asio::awaitable<Result<std::string>> serve_token() {
  auto dir_or = co_await store::ensure_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path path = dir / "serve-token";
  auto loaded = co_await runtime::spawn_blocking([&path] { return read_or_create_token(path); });
  if (!loaded)
    co_return std::unexpected(with_cause("could not write " + path.string(), loaded.error()));
  co_return std::move(*loaded);
}

// The link itself names the running image, even after the file on disk was
// replaced, which is what a reader compares against.
std::string serve_port_text(std::uint16_t port, const std::optional<std::string>& stamp,
                            std::uint32_t pid) {
  return std::to_string(port) + "\n" + stamp.value_or("") + "\n" + std::to_string(pid) + "\n";
}

asio::awaitable<Result<>> write_serve_port(fs::path dir, std::uint16_t port) {
  std::string text =
      serve_port_text(port, platform::executable_stamp(), static_cast<std::uint32_t>(::getpid()));
  co_return co_await store::write_file(dir / "serve-port", std::move(text));
}

}  // namespace nolm::server
