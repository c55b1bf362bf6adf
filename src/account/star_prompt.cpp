#include "account/star_prompt.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "analytics/feature_usage.h"
#include "base/home.h"
#include "base/log.h"
#include "github/gh/gh_run.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

#ifndef NOLM_STAR_REPOSITORY
#define NOLM_STAR_REPOSITORY "tarvel/nolm"
#endif

namespace nolm::account {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFile = "star-prompt.json";
// A prompt is due once "merges" reaches the entry for "asked"; there is no
// third entry, so two prompts at most.
constexpr std::uint32_t kAskAt[] = {1, 10};

asio::awaitable<std::optional<fs::path>> state_path() {
  auto dir = co_await store::ensure_data_dir();
  if (!dir) co_return std::nullopt;
  co_return *dir / kFile;
}

// Best effort: two quick merges should not lose a count, but a lock that
// cannot be had does not stop the prompt.
asio::awaitable<std::optional<store::StoreLock>> try_lock() {
  auto lock = co_await store::lock_store_file("star-prompt");
  if (!lock) co_return std::nullopt;
  co_return std::move(*lock);
}

}  // namespace

std::string_view star_repository() { return NOLM_STAR_REPOSITORY; }

asio::awaitable<Result<std::string>> star_repo(std::string method,
                                               std::chrono::milliseconds limit) {
  auto home = home_dir_text();
  if (!home) co_return std::unexpected(std::string("no home directory"));
  std::vector<std::string> args = {
      "api", "--hostname",      "github.com",
      "-X",  std::move(method), "user/starred/" + std::string(star_repository())};
  auto out = co_await github::run_gh(*home, std::move(args), limit);
  if (!out && out.error().kind == github::GhFailure::Kind::no_answer)
    co_return std::unexpected(std::string("gh timed out"));
  co_return out;
}

asio::awaitable<StarPromptState> load_star_prompt() {
  auto path = co_await state_path();
  if (!path) co_return StarPromptState{};
  // A named job: g++ 12 frees a lambda temporary with captures twice
  // when it is built inside the await.
  // A missing, unreadable or odd file is the start, silently: the next
  // save writes it anew.
  auto job = [p = *path]() -> StarPromptState {
    auto text = store::read_bytes_blocking(p);
    if (!text || !*text) return {};
    // The record reader would also take a list in field order.
    const auto first = (*text)->find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (**text)[first] != '{') return {};
    auto parsed = json::from_str<StarPromptState>(**text);
    return parsed ? *parsed : StarPromptState{};
  };
  auto read = co_await runtime::spawn_blocking(job);
  co_return read ? *read : StarPromptState{};
}

asio::awaitable<void> save_star_prompt(StarPromptState state) {
  auto path = co_await state_path();
  if (!path) co_return;
  auto written = co_await store::write_file(*path, json::to_string(state));
  if (!written)
    log_line("[star] could not save " + log_safe(path->string()) + ": " +
             log_safe(written.error()));
}

asio::awaitable<bool> note_merge_for_star() {
  auto lock = co_await try_lock();
  StarPromptState state = co_await load_star_prompt();
  if (state.merges < std::numeric_limits<std::uint32_t>::max()) ++state.merges;
  bool ask = false;
  if (!state.starred && state.asked < std::size(kAskAt) && state.merges >= kAskAt[state.asked]) {
    // Any failure of the check (not starred, no gh, signed out, too slow)
    // counts as not starred.
    if (co_await star_repo("GET")) {
      state.starred = true;
    } else {
      ++state.asked;
      ask = true;
    }
  }
  co_await save_star_prompt(state);
  co_return ask;
}

asio::awaitable<Result<>> star_nolm() {
  auto starred = co_await star_repo("PUT");
  if (!starred) co_return std::unexpected(starred.error());
  analytics::track_feature_used("github_starred");
  auto lock = co_await try_lock();
  StarPromptState state = co_await load_star_prompt();
  state.starred = true;
  co_await save_star_prompt(state);
  co_return Result<>{};
}

}  // namespace nolm::account
