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

// The listing's pretty JSON array with its "\n", and the machines not
// listed.
struct ListedJson {
  std::string text;
  std::vector<std::string> unanswered;
};

// The listing of the "listed" answer `line` when it is in the form the app
// writes (keys in their order, no white space, strings without escapes),
// made in the line's own room, which the text takes over; nothing otherwise,
// with `line` as it was, and the caller reads it in full.
std::optional<ListedJson> listed_json(std::string& line);

}  // namespace nolm::cli
