#pragma once
// The split of a Base64 data URL, which the Claude Code harness and other
// areas read pictures from.

#include <optional>
#include <string_view>
#include <utility>

namespace nolm::claude_code {

struct DataUrl {
  std::string_view media_type;  // may be empty, keeps its parameters
  std::string_view payload;     // Base64 text as given
};
// "data:<media type>;base64,<payload>", else none.
std::optional<DataUrl> parse_data_url(std::string_view text);

}  // namespace nolm::claude_code
