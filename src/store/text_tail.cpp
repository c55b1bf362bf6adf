#include "store/text_tail.h"

#include "store/utf8_internal.h"

namespace nolm::store {

std::string last_chars(std::string_view text, size_t limit) {
  if (limit == 0 || text.empty()) return {};
  size_t start = text.size();
  for (size_t taken = 0; taken < limit && start > 0; ++taken) {
    // Back over at most three continuation bytes to the character's lead.
    size_t lead = start - 1;
    while (lead > 0 && start - lead < 4 &&
           detail::is_continuation(static_cast<unsigned char>(text[lead]))) {
      --lead;
    }
    start = lead;
  }
  return std::string(text.substr(start));
}

}  // namespace nolm::store
