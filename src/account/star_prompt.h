#pragma once
// The prompt that asks, at most twice, for a star of the product's public
// repository after merges made with the app: its memory "star-prompt.json"
// (changed under the lock file "star-prompt") and the star itself, given
// with the user's own gh sign-in.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::account {

namespace asio = boost::asio;

struct StarPromptState {
  std::uint32_t merges = 0;
  std::uint32_t asked = 0;
  bool starred = false;
  friend bool operator==(const StarPromptState&, const StarPromptState&) = default;
};
NOLM_JSON_RECORD(StarPromptState, "StarPromptState",
                 field("merges", &StarPromptState::merges, kDefault),
                 field("asked", &StarPromptState::asked, kDefault),
                 field("starred", &StarPromptState::starred, kDefault))

// The repository as "owner/name" (a build setting).
std::string_view star_repository();

inline constexpr std::chrono::milliseconds kStarLimit = std::chrono::seconds(10);

// gh api --hostname github.com -X {method} user/starred/{repository}, in
// the home directory, for at most `limit`: gh's output, or "no home
// directory", "gh timed out" or gh's own failure text (GitHub's not-found
// answer for a repository the user has not starred).
asio::awaitable<Result<std::string>> star_repo(std::string method,
                                               std::chrono::milliseconds limit = kStarLimit);

// The initial state for a missing, unreadable or unparsable file (the
// unparsable one is kept beside it as "star-prompt.json.corrupt").
asio::awaitable<StarPromptState> load_star_prompt();
// Compact JSON through a temporary and a rename; a failure is logged only.
asio::awaitable<void> save_star_prompt(StarPromptState state);

// After a merge: counts it and answers whether to ask for a star now (the
// first merge, then the tenth, while no star is known).
asio::awaitable<bool> note_merge_for_star();
// Stars the repository and remembers it.
asio::awaitable<Result<>> star_nolm();

}  // namespace nolm::account
