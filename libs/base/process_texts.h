#pragma once
// Two process-wide sets of texts, each behind its own mutex held for one
// lookup and at most one insert: an interner for values that repeat from
// record to record, and the keys of reports made once per process.

#include <string>
#include <string_view>

namespace nolm {

// The set's copy of a text equal to `text`, made on first use and kept for
// the life of the process: equal inputs give the same copy.
const std::string& intern_text(std::string_view text);
// How many texts the interner holds.
std::size_t interned_count();

// True the first time the key is given in this process, false after.
bool first_report(std::string_view key);
// Forgets the reported keys (tests only).
void forget_reports_for_tests();

}  // namespace nolm
