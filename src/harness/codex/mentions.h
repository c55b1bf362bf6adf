#pragma once
// Recognising an agent's error text by the phrases it contains.

#include <span>
#include <string_view>

namespace nolm::codex {

// Whether the lower-cased text contains one of the patterns (given in lower
// case); never for an empty list.
bool text_mentions_any(std::string_view text, std::span<const std::string_view> patterns);

}  // namespace nolm::codex
