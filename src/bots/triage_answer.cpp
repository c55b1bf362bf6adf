/*
 * Turns a model's free-text reply into a verdict, with Bot as the answer to whatever does not fit.
 * The reply must hold a single non-empty line; its outer marks are stripped, then it is matched
 * against the two accepted forms, and the ask is cleaned and shortened.
 */
#include "bots/triage_answer.h"

#include <vector>

#include "base/unicode.h"

namespace nolm::bots {
namespace {

// Lowers only `a`, so `b` must already be lower case.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view strip_marks(std::string_view line) {
  auto mark = [](char c) { return c == '"' || c == '*' || c == '`'; };
  while (!line.empty() && mark(line.front())) line.remove_prefix(1);
  while (!line.empty() && mark(line.back())) line.remove_suffix(1);
  return line;
}

// Quotes, emphasis, code marks, a closing full stop and a placeholder's
// angle brackets are the model's wrapping, not the ask.
std::string_view strip_ask_marks(std::string_view ask) {
  auto mark = [](char c) {
    return c == '"' || c == '\'' || c == '*' || c == '.' || c == '<' || c == '>' || c == '`';
  };
  // Repeats because removing marks can expose white space and the other way round. For "**USER:**
  // Merge it?" the ask arrives as "** Merge it?": one pass drops the asterisks, the next the
  // space.
  while (true) {
    const std::string_view before = ask;
    ask = trim_white_space(ask);
    while (!ask.empty() && mark(ask.front())) ask.remove_prefix(1);
    while (!ask.empty() && mark(ask.back())) ask.remove_suffix(1);
    if (ask == before) return ask;
  }
}

// Counts characters by skipping UTF-8 continuation bytes, so a cut never splits one. Exactly
// `limit` characters come back unchanged; with 120, a 121st is replaced by the mark.
std::string first_chars_marked(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (count == limit) return text.substr(0, i) + "…";
    ++count;
  }
  return text;
}

// The length of the line break at `at` (CR LF as one), 0 when none is
// there: LF, CR, VT, FF, NEL, LS and PS.
size_t line_break_at(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\r\n")) return 2;
  const char c = rest.front();
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (rest.starts_with("\u0085")) return 2;
  if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) return 3;
  return 0;
}

}  // namespace

TriageVerdict read_triage_answer(std::string_view answer, bool ready) {
  std::optional<std::string_view> only;
  size_t start = 0;
  size_t at = 0;
  while (start <= answer.size()) {
    size_t cut = 0;
    while (at < answer.size() && (cut = line_break_at(answer, at)) == 0) ++at;
    std::string_view line = trim_white_space(answer.substr(start, at - start));
    if (!line.empty()) {
      // A second non-empty line makes the answer ambiguous, so it goes to the bot.
      if (only) return {};
      only = line;
    }
    // At the end of the text `cut` is 0 and would not move the scan on, so the loop must stop
    // here.
    if (at >= answer.size()) break;
    at += cut;
    start = at;
  }
  if (!only) return {};
  std::string_view line = strip_marks(*only);
  if (ready && equals_ascii_nocase(line, "none")) return {TriageVerdict::Kind::User, std::nullopt};
  // The size check also catches "NONE" when `ready` is false, which therefore falls to the bot.
  if (line.size() < 5 || !equals_ascii_nocase(line.substr(0, 5), "user:")) return {};
  std::string ask;
  for (auto word : split_white_space(line.substr(5))) {
    if (!ask.empty()) ask += ' ';
    ask += word;
  }
  const std::string_view bare = strip_ask_marks(ask);
  // An ask of nothing but marks, such as "USER: ...", gives the user nothing to act on.
  if (bare.empty()) return {};
  return {TriageVerdict::Kind::User, first_chars_marked(std::string(bare), 120)};
}

std::string debug_text(const TriageVerdict& verdict) {
  if (verdict.kind == TriageVerdict::Kind::Bot) return "Bot";
  if (!verdict.ask) return "User(None)";
  std::string quoted = "\"";
  // Escapes only quotes and backslashes; other characters appear as they are.
  for (char c : *verdict.ask) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "User(Some(" + quoted + "\"))";
}

}  // namespace nolm::bots
