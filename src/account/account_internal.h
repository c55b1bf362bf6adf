#pragma once
// What the account's sign-in and its organisation link share: the site's
// requests, the waits, and the two credential files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/http_client.h"
#include "json/codec.h"

namespace nolm::runtime {
class Clock;
}

namespace nolm::account::detail {

namespace asio = boost::asio;

// The checks against the site run at most once in this many seconds.
constexpr std::uint64_t kCheckEvery = 60;

runtime::Clock& clock();
std::chrono::system_clock::time_point now();
// The instant of the steady clock, for what only measures time since then.
std::chrono::steady_clock::time_point steady_now();
// `count` of the account's seconds.
std::chrono::milliseconds seconds(std::uint64_t count);
asio::awaitable<void> sleep_seconds(std::uint64_t count);

// One request to the site: a JSON body when given, the bearer token when
// given, and a whole-request limit.
asio::awaitable<Result<http::HttpResponse>> site_request(std::string method, std::string url,
                                                         const std::optional<std::string>& bearer,
                                                         const std::optional<nlohmann::json>& body,
                                                         std::chrono::seconds limit);

// This machine's name, as the site shows it.
asio::awaitable<std::string> machine_name();

// The body as JSON; none when it is not.
std::optional<nlohmann::json> json_body(const http::HttpResponse& answer);
// The body as JSON, or the parser's error text.
Result<nlohmann::json> parse_json_body(const http::HttpResponse& answer);
// The string at `key` of an object; none otherwise.
std::optional<std::string> string_at(const nlohmann::json& value, std::string_view key);

// A file's text, none when it is missing or cannot be read.
asio::awaitable<std::optional<std::string>> read_text_file(std::filesystem::path path);
// Writes `text` (none: removes the file). Whatever was there is replaced
// without a copy: it may hold a credential that nothing would remove.
asio::awaitable<Result<>> write_data_file(const char* name, std::optional<std::string> text);

template <class T>
asio::awaitable<std::optional<T>> load_record(Result<std::filesystem::path> path) {
  if (!path) co_return std::nullopt;
  auto text = co_await read_text_file(std::move(*path));
  if (!text) co_return std::nullopt;
  auto read = json::from_str<T>(*text);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

template <class T>
asio::awaitable<Result<>> save_record(const char* name, const std::optional<T>& value) {
  std::optional<std::string> text;
  if (value) text = json::to_pretty_string(*value);
  co_return co_await write_data_file(name, std::move(text));
}

}  // namespace nolm::account::detail
