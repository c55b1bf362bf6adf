#pragma once
// The pure parts of sending a draft: the prompt and attachment paths made
// of the sent pieces and the typed text, the clipboard text of a message
// that could not be put back, and the send's local time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::devaze {

// One piece as it was when the send was accepted.
struct SentPiece {
  std::string text;
  std::optional<std::string> path;
  bool kind = false;  // spoken
  friend bool operator==(const SentPiece&, const SentPiece&) = default;
};

struct AssembledPrompt {
  std::string prompt;
  std::vector<std::string> attachment_paths;
  friend bool operator==(const AssembledPrompt&, const AssembledPrompt&) = default;
};

// Text pieces give their text, images "[Image n]", other files "[name]";
// trimmed, empty ones left out, one space between, the typed text last.
AssembledPrompt assemble_prompt(const std::vector<SentPiece>& pieces, std::string_view typed);

// The same joining with each file piece as its full path.
std::string clipboard_text(const std::vector<SentPiece>& pieces, std::string_view typed);

// RFC 3339 with the given offset from UTC as ±hh:mm and 0, 3, 6 or 9
// fraction digits, the fewest that keep it exact.
std::string format_sent_at(std::chrono::sys_time<std::chrono::nanoseconds> time,
                           std::chrono::seconds offset);
// Now, in the local time zone (the offset localtime_r gives).
std::string sent_at_now();

}  // namespace nolm::devaze
