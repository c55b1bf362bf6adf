#pragma once
// `session ls --json` straight from the answer's text. A listing of a
// thousand sessions is hundreds of kilobytes: reading it into records and
// writing them out again is most of the command's time, while the app writes
// every session in one fixed form whose strings pass through unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::cli {

struct ListedText {
  std::string sessions;  // the pretty JSON array and its "\n", as printed
  std::vector<std::string> unanswered;
};

// The "listed" answer `line` as the listing prints it, when the line is in
// the form the app writes (keys in their order, no white space, strings
// without escapes); nothing otherwise, and the caller reads the line in full.
std::optional<ListedText> listed_json_from_answer(std::string_view line);

}  // namespace nolm::cli
