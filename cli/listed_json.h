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

// The machines not listed, when the "listed" answer `line` is in the form
// the app writes (keys in their order, no white space, strings without
// escapes); nothing otherwise, and the caller reads the line in full.
std::optional<std::vector<std::string>> listed_json_unanswered(std::string_view line);

// The listing's pretty JSON array and its "\n" to `fd`, for a line that
// listed_json_unanswered took.
void write_listed_json(std::string_view line, int fd);

}  // namespace nolm::cli
