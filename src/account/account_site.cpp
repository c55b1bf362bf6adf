// The site's address, the account's waits, its requests and its two files.
#include <cstdlib>
#include <mutex>

#include "account/account.h"
#include "account/account_internal.h"
#include "base/log.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/utilities.h"

namespace nolm::account {

namespace fs = std::filesystem;

namespace {

// Gives the account code its base address, its time scale, its JSON requests to the site and its
// file access. Waits and instants come from one timing record, copied out under its lock, so a
// change affects later calls and leaves a wait already computed as it was. Requests end in the
// HTTP client, and the small JSON readers turn an answer into values or none. File reads and
// writes run as blocking jobs that the calling coroutine awaits.
struct Timing {
  std::mutex lock;
  AccountTiming timing;  // guarded by lock
};
Timing& timing() {
  // Allocated once and never deleted, so a task still running while the process exits can read it.
  static auto* t = new Timing();
  return *t;
}

AccountTiming current_timing() {
  std::lock_guard guard(timing().lock);
  return timing().timing;
}

}  // namespace

std::string account_base_url() {
  const char* value = std::getenv("NOLM_ACCOUNT_URL");
  // An unset and an empty variable both take the second branch. Trailing slashes go because
  // callers append paths such as "/api/link" and compare the result with a stored site as plain
  // text.
  std::string base = value && *value ? value : NOLM_ACCOUNT_SITE;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

void set_account_timing(AccountTiming t) {
  std::lock_guard guard(timing().lock);
  timing().timing = t;
}

void account_timing_from_env() {
  const char* value = std::getenv("NOLM_ACCOUNT_SECOND_MS");
  if (!value || !*value) return;
  char* end = nullptr;
  unsigned long ms = std::strtoul(value, &end, 10);
  // The whole text must be a number from 1 to 1000, else the timing stays as it was: "50" makes a
  // wait of 3 seconds last 150 ms, while "50x" leaves `end` at the "x" and is ignored.
  if (*end != '\0' || ms == 0 || ms > 1000) return;
  // Starts from the current timing so that a clock already set is kept.
  AccountTiming t = current_timing();
  t.second = std::chrono::milliseconds(ms);
  set_account_timing(t);
}

namespace detail {

runtime::Clock& clock() {
  // The clock is not owned here: one that was set must outlive every use of the returned
  // reference.
  runtime::Clock* set = current_timing().clock;
  return set ? *set : runtime::Clock::system();
}

std::chrono::system_clock::time_point now() { return clock().now(); }

std::chrono::steady_clock::time_point steady_now() {
  // A clock set by the tests stands in for the steady one, moved by hand.
  if (runtime::Clock* set = current_timing().clock)
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            set->now().time_since_epoch()));
  return std::chrono::steady_clock::now();
}

std::chrono::milliseconds seconds(std::uint64_t count) {
  // The callers cap what the site asks for, so this cannot overflow.
  return current_timing().second * static_cast<std::int64_t>(count);
}

asio::awaitable<void> sleep_seconds(std::uint64_t count) {
  co_await clock().sleep_for(seconds(count));
}

// `bearer` and `body` are references read once the coroutine runs, so callers await the call while
// those arguments still live.
asio::awaitable<Result<http::HttpResponse>> site_request(std::string method, std::string url,
                                                         const std::optional<std::string>& bearer,
                                                         const std::optional<nlohmann::json>& body,
                                                         std::chrono::seconds limit) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (bearer) request.headers.push_back("Authorization: Bearer " + *bearer);
  if (body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = body->dump();
  }
  // A real limit, not scaled by the account's second.
  request.timeout = limit;
  request.max_body = 1 << 20;
  co_return co_await http::http_send(std::move(request));
}

asio::awaitable<std::string> machine_name() {
  auto name = co_await runtime::spawn_blocking([] { return shared::machine_display_name(); });
  co_return name.value_or("Nolm server");
}

std::optional<nlohmann::json> json_body(const http::HttpResponse& answer) {
  // With exceptions off, bad text gives a discarded value instead of a throw. The text "null" is
  // valid JSON and comes back as a value, so callers still check for an object.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Result<nlohmann::json> parse_json_body(const http::HttpResponse& answer) {
  if (auto parsed = json_body(answer)) return std::move(*parsed);
  // The strict reader gives the parser's text with its position.
  auto strict = json::from_str<nlohmann::json>(answer.body);
  if (!strict) return std::unexpected(strict.error().to_string());
  return std::move(*strict);
}

std::optional<std::string> string_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<std::optional<std::string>> read_text_file(fs::path path) {
  auto job = [path]() -> std::optional<std::string> {
    auto text = store::read_text_blocking(path);
    // An error and a missing file both become none here.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
  };
  auto read = co_await runtime::spawn_blocking(std::move(job));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

asio::awaitable<Result<>> write_data_file(const char* name, std::optional<std::string> text) {
  Result<fs::path> dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / name;
  // The references stay good because both objects live in this coroutine's frame, which waits for
  // the job below.
  auto job = [&path, &text]() -> Result<> {
    if (!text) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("could not remove " + path.string() + ": " + ec.message());
      return {};
    }
    // Durable, private, and its failure told against the file itself.
    if (auto written = store::write_atomic_sync(path, *text); !written)
      return std::unexpected(with_cause("could not write " + path.string(), written.error()));
    return {};
  };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  // Two results are nested: this unwraps the job runner's own failure, and the next line returns
  // what the job itself answered.
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

}  // namespace detail
}  // namespace nolm::account
