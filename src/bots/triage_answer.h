#pragma once
// What a cheap model answered to a stall's triage: only the user can move
// the task on (with what they are asked, or nothing when its pull request
// can simply merge), or the bot should handle it.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::bots {

struct TriageVerdict {
  enum class Kind { User, Bot };
  Kind kind = Kind::Bot;
  std::optional<std::string> ask;  // User only
  friend bool operator==(const TriageVerdict&, const TriageVerdict&) = default;
};

// Exactly one non-empty line: "USER: {ask}" (any case; the ask's white
// space collapsed, quotes, apostrophes, asterisks, full stops, angle
// brackets and backticks stripped from its ends, cut to 120 characters with
// "…"), "NONE" (any case, only when `ready`); anything else is Bot.
TriageVerdict read_triage_answer(std::string_view answer, bool ready);

// `User(Some("…"))`, `User(None)` or `Bot`.
std::string debug_text(const TriageVerdict& verdict);

}  // namespace nolm::bots
