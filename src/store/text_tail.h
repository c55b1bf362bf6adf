#pragma once
// The end of a long text, cut by characters, never inside one.

#include <cstddef>
#include <string>
#include <string_view>

namespace nolm::store {

// The last `limit` characters of the text (all of it when shorter). Reads
// only the end: the work grows with the limit, not the text.
std::string last_chars(std::string_view text, size_t limit);

}  // namespace nolm::store
