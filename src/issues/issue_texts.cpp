/*
 * Boils an issue's Markdown body down to one short plain line, and words the sentences that report
 * a failed read or ask for work on an issue. The summary is built in a fixed order: lines are
 * filtered and stripped, their words joined by single blanks, links and emphasis reduced on the
 * joined text, and the length cut last, so that removed marks do not count towards it. Nothing is
 * kept between calls.
 */
#include "issues/issue_texts.h"

#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace nolm::issues {

namespace {

// Expects a trimmed line, since the marks are looked for at its very start.
bool drops_line(std::string_view line) {
  return line.starts_with("<!--") || line.starts_with("![") || line.starts_with("|");
}

// Strips any run of these characters, so "## - Fix it" gives "Fix it"; a line of nothing else,
// such as "---", gives no words.
std::string_view without_line_marks(std::string_view line) {
  const size_t kept = line.find_first_not_of(" #*->");
  return kept == std::string_view::npos ? std::string_view() : line.substr(kept);
}

// "[text](target)" becomes "text"; the scan stops at the first "[" that has
// no "](" and ")" after it.
std::string without_links(std::string_view text) {
  std::string out;
  while (true) {
    const size_t open = text.find('[');
    if (open == std::string_view::npos) break;
    // In "see [a](b) now" the positions are 4, 6 and 9: "see " and "a" are kept and the scan goes
    // on at " now".
    const size_t middle = text.find("](", open + 1);
    if (middle == std::string_view::npos) break;
    const size_t close = text.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    out.append(text.substr(open + 1, middle - open - 1));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

// The text to remove must not be empty: it would match at the same place for ever.
void remove_all(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

// The byte length of the first `chars` characters; none when the text is
// no longer than that.
std::optional<size_t> cut_after(std::string_view text, size_t chars) {
  size_t at = 0;
  for (size_t n = 0; n < chars; ++n) {
    if (at >= text.size()) return std::nullopt;
    at += utf8_step(text, at).length;
  }
  // Ending exactly at the last byte counts as fitting: with a limit of 3, "abc" gives none and
  // "abcd" gives 3.
  if (at >= text.size()) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::string> issue_summary(std::string_view body) {
  std::vector<std::string_view> words;
  bool in_code = false;
  while (!body.empty()) {
    const size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // The last line has no line feed; npos + 1 would wrap to 0 and start the body over.
    body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // A fence with a language name toggles too.
    if (line.size() >= 3 && line.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code || drops_line(line)) continue;
    for (std::string_view word : split_white_space(without_line_marks(line))) words.push_back(word);
  }
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  // Done on the joined text, so a link broken over two lines is still found.
  std::string text = without_links(joined);
  remove_all(text, "**");
  remove_all(text, "__");
  remove_all(text, "`");
  if (text.empty()) return std::nullopt;
  if (auto cut = cut_after(text, kIssueSummaryChars)) {
    // Cut at the 240th character even when it is the blank between words.
    text.resize(*cut);
    // Comes on top of the limit, so a cut summary has 241 characters.
    text += "…";
  }
  return text;
}

std::string issue_read_failure_text(std::string_view repo, uint64_t number,
                                    const IssueUnavailable& failure) {
  return "could not read " + std::string(repo) + "#" + std::to_string(number) + ": " +
         display_text(failure);
}

std::string issue_work_prompt(std::string_view repo, uint64_t number, std::string_view title) {
  const std::string n = std::to_string(number);
  return "The user asked you to work on #" + n + " \"" + std::string(title) + "\" (" +
         std::string(repo) + "#" + n +
         "). Start on it now, the way your instructions say to work an issue. Read the issue "
         "first.";
}

std::string issue_handoff_prompt(const records::IssueRef& issue,
                                 const std::optional<std::string>& note) {
  std::string out = "Work on " + issue.identifier + " \"" + issue.title + "\"";
  if (!issue.url.empty()) out += " (" + issue.url + ")";
  out +=
      ". The user sent it to you from the issues page. Start on it the way your instructions say "
      "to work an issue, once you are free.";
  if (note) {
    std::string_view trimmed = trim_white_space(*note);
    if (!trimmed.empty()) out += "\n\nTheir note:\n" + std::string(trimmed);
  }
  return out;
}

}  // namespace nolm::issues
