#pragma once
// An index entry's effort as the file stores it: ultra is stored as effort
// max with "effortAbove" "ultra", so that a version that knows no ultra reads
// max; a word above max that this version does not know is kept under max.
// These fold a read entry into its in-memory form and back.

#include <optional>
#include <string_view>

#include "records/effort.h"
#include "records/session_index_item.h"

namespace nolm::store {

// The level a word names, compared exactly; none for any other text.
std::optional<records::Effort> parse_effort(std::string_view word);
// A read entry in its in-memory form, and an entry in its stored form.
void effort_from_stored(records::SessionIndexItem& item);
records::SessionIndexItem effort_to_stored(const records::SessionIndexItem& item);
// Whether the stored form differs from the in-memory one.
bool needs_stored_form(const records::SessionIndexItem& item);

}  // namespace nolm::store
