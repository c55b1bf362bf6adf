#pragma once
// Whether a text shows anything: one character that is neither Unicode white
// space nor a format character (category Cf: zero-width spaces and joiners,
// directional marks, the byte-order mark, soft hyphens, tags...).

#include <string_view>

namespace nolm {

bool has_visible_text(std::string_view text);

}  // namespace nolm
