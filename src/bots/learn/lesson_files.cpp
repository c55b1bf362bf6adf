/*
 * Decides from a path whether a file is a lesson, of which kind and with what cap, and builds the
 * short texts told about it. The functions keep no state between calls, and only file_at_revision
 * runs git. A summary starts from the added lines of a rules file or the front matter of another
 * lesson, and lesson_summary then limits its length. retarget_patch rewrites a diff's header so
 * that the diff applies to a file under another name.
 */
#include "bots/learn/lesson_files.h"

#include "base/unicode.h"
#include "base/utf8.h"
#include "bots/bot_history.h"
#include "bots/text_lines.h"

namespace nolm::bots {

namespace {

constexpr std::string_view kSkills = ".claude/skills/";
constexpr std::string_view kMemory = "memory/";
constexpr size_t kSummaryChars = 140;

bool is_rules_file(std::string_view path) {
  return path == "AGENTS.md" || path == "INSTRUCTIONS.md";
}

// Counts UTF-8 characters, not bytes: "é" takes two bytes and counts once, so the caps and the
// summary length do not shrink for text outside ASCII.
size_t lesson_chars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += utf8_step(text, i).length) ++count;
  return count;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lines at "\n", a "\r" before it dropped.
std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::string_view line = take_line(text);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string first_seven(std::string_view commit) { return std::string(commit.substr(0, 7)); }

}  // namespace

bool is_lesson_path(std::string_view path) {
  return is_rules_file(path) || path.starts_with(kSkills) || path.starts_with(kMemory);
}

std::string_view lesson_kind(std::string_view path) {
  if (is_rules_file(path)) return "instructions";
  if (path.starts_with(kSkills)) return "skill";
  if (path.starts_with(kMemory)) return "memory";
  return {};
}

std::optional<size_t> lesson_size_cap(std::string_view path) {
  // Tested before the skill file, so "memory/x/SKILL.md" gets 4000, not 8000.
  if (path.starts_with("memory")) return 4000;
  if (path.size() > 8 && path.ends_with("/SKILL.md")) return 8000;
  return std::nullopt;
}

// Both values end up in git arguments. Hexadecimal digits alone keep out options such as "-p" and
// names such as "HEAD", and the path must pass the component check as well as the prefix check.
Result<> check_lesson_owner(std::string_view commit, std::string_view path) {
  const auto refuse = [] { return std::unexpected(std::string("not a lesson of this bot's")); };
  if (commit.size() < 7 || commit.size() > 64) return refuse();
  for (char c : commit) {
    if (!is_hex_digit(c)) return refuse();
  }
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  // Walks the path one component at a time: "memory/../x" passes "memory" and is refused at "..".
  // The prefix test below would accept that path by itself. A trailing slash leaves an empty last
  // component, which is refused too.
  for (std::string_view rest = path;;) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part.empty() || part == "." || part == "..") return refuse();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!is_lesson_path(path)) return refuse();
  return {};
}

asio::awaitable<std::string> file_at_revision(std::string folder, std::string revision,
                                              std::string path) {
  std::vector<std::string> args = {"show", revision + ":" + path};
  auto shown = co_await run_bot_git(std::move(folder), std::move(args));
  if (!shown) co_return std::string();
  co_return std::move(*shown);
}

std::optional<std::string> skill_description(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  // The search begins at the line break that ends the opening dashes, so an empty block "---\n---"
  // closes at 3 and holds no lines to read. Without a closing line there is no front matter.
  const size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view line : diff_lines(text.substr(3, close - 3))) {
    line = trim_white_space(line);
    if (!line.starts_with("description:")) continue;
    // 12 is the length of "description:".
    std::string_view value = trim_white_space(line.substr(12));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    value = trim_white_space(value);
    // The first description line decides: when its value is empty or opens a block, the search
    // ends here and later lines are not tried.
    if (value.empty() || value.starts_with('|') || value.starts_with('>')) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> added_lines(std::string_view diff) {
  std::vector<std::string> out;
  for (std::string_view line : diff_lines(diff)) {
    if (!line.starts_with('+') || line.starts_with("+++")) continue;
    // A lone "+" gives an empty string, which stays in the list; learned_file_summary passes over
    // such entries.
    out.emplace_back(trim_white_space(line.substr(1)));
  }
  return out;
}

std::string plain_rule_text(std::string_view line) {
  line = trim_white_space(line);
  // Takes off list, heading and quote marks in any mix: "- **Always** run tests" becomes "Always**
  // run tests" here, and the loop below drops the other "**". A single "*" inside the line stays.
  while (!line.empty() && std::string_view(" #*->").find(line.front()) != std::string_view::npos) {
    line.remove_prefix(1);
  }
  std::string out;
  for (size_t at = 0; at < line.size();) {
    if (line.substr(at, 2) == "**") {
      at += 2;
      continue;
    }
    out += line[at++];
  }
  return std::string(trim_white_space(out));
}

std::string lesson_summary(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_white_space(line);
  // 140 characters pass unchanged; 141 are cut to 140 with "…" behind them. prefix_bytes turns the
  // character limit into a byte offset, since substr counts bytes.
  if (lesson_chars(line) <= kSummaryChars) return std::string(line);
  return std::string(line.substr(0, prefix_bytes(line, kSummaryChars))) + "…";
}

std::string learned_file_summary(std::string_view path, std::string_view text,
                                 const std::vector<std::string>& added) {
  // Prefers the first added line that is neither empty nor a heading, and falls back to the first
  // heading. From "", "# Tests", "- Run them" it picks the third and answers "Run them"; with "#
  // Tests" alone it answers "Tests". Nothing but blank lines, or no lines, counts as a removal.
  if (is_rules_file(path)) {
    const std::string* pick = nullptr;
    for (const auto& line : added) {
      if (!line.empty() && !line.starts_with('#')) {
        pick = &line;
        break;
      }
    }
    for (const auto& line : added) {
      if (pick) break;
      if (!line.empty()) pick = &line;
    }
    if (!pick) return "Removed a rule from its instructions";
    return lesson_summary(plain_rule_text(*pick));
  }
  if (path.starts_with(kSkills)) {
    // ".claude/skills/deploy/run.sh" splits into the name "deploy" and "run.sh" within it, which
    // reads "run.sh in the deploy skill". Only the "SKILL.md" directly in the skill's folder is
    // searched for a description.
    std::string_view rest = path.substr(kSkills.size());
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    const std::string_view within =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (within == "SKILL.md") {
      if (auto described = skill_description(text)) return lesson_summary(*described);
      return lesson_summary("The " + std::string(name) + " skill");
    }
    return lesson_summary(std::string(within) + " in the " + std::string(name) + " skill");
  }
  if (auto described = skill_description(text)) return lesson_summary(*described);
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is used.
  return lesson_summary(path.substr(path.rfind('/') + 1));
}

std::optional<std::string> over_cap_notice(std::string_view path, std::string_view text) {
  const std::optional<size_t> cap = lesson_size_cap(path);
  if (!cap) return std::nullopt;
  const size_t count = lesson_chars(text);
  // A text exactly at its cap gives no notice: 4000 characters of memory pass, 4001 do not.
  if (count <= *cap) return std::nullopt;
  return "`" + std::string(path) + "` is " + std::to_string(count) + " characters, over its " +
         std::to_string(*cap) + " cap: trim it.";
}

std::string undo_notice(std::string_view path, std::string_view commit) {
  const std::string cut = first_seven(commit);
  return "Review: The user undid what your commit " + cut + " changed in `" + std::string(path) +
         "` (`git show " + cut +
         "` has it). Stop following what that change said, even where your instructions as you "
         "started still hold it, and never add it back. Change nothing else, and end your turn "
         "without writing a word.";
}

std::string undo_commit_message(std::string_view path, std::string_view commit) {
  return "Undone by the user: " + std::string(path) + " from " + first_seven(commit);
}

std::string retarget_patch(std::string_view patch, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(patch.size());
  bool in_header = true;
  while (!patch.empty()) {
    const size_t end = patch.find('\n');
    // The line keeps its "\n", so unchanged lines are copied byte for byte and a last line without
    // one stays without. It is at least one byte long, so the loop always moves on.
    const std::string_view line = patch.substr(0, end == std::string_view::npos ? end : end + 1);
    patch.remove_prefix(line.size());
    // From the first hunk on nothing is rewritten: a removed line "-- x" appears in the diff as
    // "--- x" and would otherwise pass for a header.
    if (line.starts_with("@@")) in_header = false;
    const bool header = in_header && (line.starts_with("diff --git ") || line.starts_with("--- ") ||
                                      line.starts_with("+++ "));
    // An empty `from` would match at each position without moving `at`, and the loop below would
    // not end.
    if (!header || from.empty()) {
      out += line;
      continue;
    }
    // Replaces each occurrence, as "diff --git a/INSTRUCTIONS.md b/INSTRUCTIONS.md" names the file
    // twice.
    for (size_t at = 0; at < line.size();) {
      if (line.substr(at, from.size()) == from) {
        out += to;
        at += from.size();
      } else {
        out += line[at++];
      }
    }
  }
  return out;
}

}  // namespace nolm::bots
