/*
 * Reads the messages that start a session's turn for signs of a correction or a failed task, and
 * keeps the findings per session until take_turn_facts removes them. note_turn_message picks the
 * check by sender: is_correction for the user, reports_failure for a task's report. Both work on
 * text from normalize_for_match, and the phrase search matches whole words only. The findings of
 * several messages add up in one entry, guarded by one lock.
 */
#include "bots/learn/turn_facts.h"

#include <unicode/uchar.h>

#include <array>
#include <map>
#include <mutex>

#include "analytics/turn_reports.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bots/keyed_take.h"

namespace nolm::bots {

namespace {

// Only this much of a message is read: matching stays cheap for long ones.
constexpr size_t kUserLimit = 400;
// Counted from the report's body, since reports_failure drops the header first.
constexpr size_t kReportLimit = 600;

// Entries here and in the two lists below must be written as normalize_for_match leaves text:
// lower case, straight apostrophes, single spaces. Any other spelling would never match.
constexpr std::array<std::string_view, 16> kOpeners = {
    "no",          "nope",     "wrong",       "stop",          "don't",        "dont",
    "do not",      "never",    "always",      "not like that", "that's wrong", "that's not",
    "that is not", "actually", "why did you", "why didn't you"};

constexpr std::array<std::string_view, 26> kPhrases = {
    "you should have",    "you should've", "you shouldn't have", "you forgot",     "you missed",
    "you didn't",         "you did not",   "why did you",        "why didn't you", "i told you",
    "i already told",     "i said",        "i asked you",        "next time",      "from now on",
    "not what i",         "didn't work",   "doesn't work",       "still broken",   "still failing",
    "please don't",       "stop doing",    "remember to",        "make sure you",  "you broke",
    "should have checked"};

constexpr std::array<std::string_view, 11> kFailureWords = {
    "failed",        "couldn't", "could not",         "can't",  "cannot", "unable to", "blocked",
    "not logged in", "expired",  "permission denied", "gave up"};

using FactsMap = std::map<std::string, TurnFacts, std::less<>>;

// Never deleted, so the map stays usable while the process exits.
Guarded<FactsMap>& facts() {
  static auto* g = new Guarded<FactsMap>;
  return *g;
}

// ASCII is answered without ICU. Beyond it letters count, and numbers of any kind, such as "²". An
// underscore is no word character, so "_failed_" still matches "failed".
bool is_word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character that ends just before `at` (an ill-formed byte stands for
// U+FFFD, which is no alphanumeric).
char32_t char_before(std::string_view text, size_t at) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most four bytes in all. For
  // "é" (C3 A9) it passes A9 and stops at C3.
  size_t start = at;
  while (start > 0 && at - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  Utf8Step step = utf8_step(text, start);
  // The character found must end exactly at `at`. After "a" and a stray 0x80 the step back lands
  // on "a", which ends one byte too early, so the answer is U+FFFD.
  if (start + step.length != at) return 0xFFFD;
  return step.code_point;
}

bool word_boundary_after(std::string_view text, size_t at) {
  return at >= text.size() || !is_word_char(utf8_step(text, at).code_point);
}

}  // namespace

// The limit counts characters of the original text, so the cut falls between characters. Lower
// case, straight quotes and single spaces follow, in that order: "From  now\nON" becomes "from now
// on".
std::string normalize_for_match(std::string_view text, size_t limit) {
  size_t end = 0;
  for (size_t kept = 0; end < text.size() && kept < limit; ++kept) {
    end += utf8_step(text, end).length;
  }
  std::string lower = to_lower_unicode(text.substr(0, end));
  std::string quotes;
  quotes.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    Utf8Step step = utf8_step(lower, i);
    if (step.valid && (step.code_point == 0x2019 || step.code_point == 0x2018)) {
      quotes += '\'';
    } else {
      quotes.append(lower, i, step.length);
    }
    i += step.length;
  }
  std::string out;
  for (std::string_view word : split_white_space(quotes)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// "no, use tabs" starts with the word "no"; "nothing" does not.
bool starts_with_word(std::string_view text, std::string_view word) {
  return text.starts_with(word) && word_boundary_after(text, word.size());
}

bool contains_phrase(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  // A hit inside a longer word is passed over and the search goes on one byte later: in
  // "unblocked, then blocked" the first "blocked" fails because "n" stands before it, and the
  // second counts.
  for (size_t at = text.find(phrase); at != std::string_view::npos;
       at = text.find(phrase, at + 1)) {
    const bool before = at == 0 || !is_word_char(char_before(text, at));
    if (before && word_boundary_after(text, at + phrase.size())) return true;
  }
  return false;
}

// Openers count only at the start, so "there is no rush" is no correction, while the longer
// phrases count anywhere in the text.
bool is_correction(std::string_view normalized) {
  for (std::string_view opener : kOpeners) {
    if (starts_with_word(normalized, opener)) return true;
  }
  for (std::string_view phrase : kPhrases) {
    if (contains_phrase(normalized, phrase)) return true;
  }
  return false;
}

bool reports_failure(std::string_view report_text) {
  // A report opens with its header; what the task said follows the first
  // blank line.
  const size_t body = report_text.find("\n\n");
  if (body != std::string_view::npos) report_text.remove_prefix(body + 2);
  const std::string text = normalize_for_match(report_text, kReportLimit);
  // Must come before the word search, or a nudge that mentions "blocked" would count as a failure.
  if (text.starts_with("stall nudge:")) return false;
  if (analytics::says_turn_failed(text)) return true;
  for (std::string_view word : kFailureWords) {
    if (contains_phrase(text, word)) return true;
  }
  return false;
}

void note_turn_message(std::string_view session_id, std::string_view text,
                       const std::optional<records::MessageSender>& from, bool sent_by_nolm) {
  // The matching runs before the lock is taken: it reads only the text.
  bool corrected = false;
  std::optional<FailedTask> failure;
  // No sender means the user wrote the message. With a sender, only one that is neither a bot nor
  // a routine is read for failures; messages from bots and routines still count as coming from
  // outside below.
  if (!sent_by_nolm && !from) {
    corrected = is_correction(normalize_for_match(text, kUserLimit));
  } else if (!sent_by_nolm && !from->bot_id && !from->routine.value_or(false) &&
             reports_failure(text)) {
    failure = FailedTask{.title = from->title, .session_id = from->session_id};
  }

  std::lock_guard guard(facts().lock);
  // try_emplace keeps an entry that exists, and the lines below only set flags or append, so a
  // later message cannot undo what an earlier one of the same turn showed.
  TurnFacts& entry = facts().list.try_emplace(std::string(session_id)).first->second;
  if (sent_by_nolm) {
    if (text.starts_with("Review:")) entry.review = true;
    return;
  }
  entry.outside_message = true;
  if (!from) entry.user_wrote = true;
  if (corrected) entry.corrected = true;
  if (failure) entry.failures.push_back(std::move(*failure));
}

TurnFacts take_turn_facts(std::string_view session_id) {
  std::lock_guard guard(facts().lock);
  return take_entry(facts().list, session_id).value_or(TurnFacts());
}

void forget_turn_facts_for_tests() {
  std::lock_guard guard(facts().lock);
  facts().list.clear();
}

}  // namespace nolm::bots
