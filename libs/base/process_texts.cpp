/*
 * Holds two independent sets, each created on first use and never destroyed, so interned
 * references stay good even while the process shuts down.
 */
#include "base/process_texts.h"

#include <mutex>
#include <set>

namespace nolm {

namespace {

// std::set: its nodes never move, so a reference to an element stays good.
struct TextSet {
  std::mutex lock;
  std::set<std::string, std::less<>> texts;  // guarded by lock
};

TextSet& interned() {
  static auto* set = new TextSet();
  return *set;
}

TextSet& reported() {
  static auto* set = new TextSet();
  return *set;
}

}  // namespace

const std::string& intern_text(std::string_view text) {
  TextSet& set = interned();
  std::lock_guard guard(set.lock);
  // The transparent std::less<> compares a string_view directly, so a text already held costs no
  // new string.
  auto found = set.texts.find(text);
  if (found != set.texts.end()) return *found;
  return *set.texts.emplace(text).first;
}

std::size_t interned_count() {
  TextSet& set = interned();
  std::lock_guard guard(set.lock);
  return set.texts.size();
}

bool first_report(std::string_view key) {
  TextSet& set = reported();
  std::lock_guard guard(set.lock);
  // Test and insert share one lock: of two threads giving the same key, one gets true.
  if (set.texts.contains(key)) return false;
  set.texts.emplace(key);
  return true;
}

void forget_reports_for_tests() {
  TextSet& set = reported();
  std::lock_guard guard(set.lock);
  // Clearing is possible here because no reference into this set is handed out, unlike the
  // interner's.
  set.texts.clear();
}

}  // namespace nolm
