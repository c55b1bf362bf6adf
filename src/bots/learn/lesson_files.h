#pragma once
// A bot's lessons are files of its folder: its rules ("AGENTS.md", the
// older "INSTRUCTIONS.md"), its skills (".claude/skills/") and its memory
// ("memory/"). The rules for which paths are lessons and of which kind, their
// size caps, the one-line summary of a changed lesson, the check that an
// interface names a lesson, and the texts around an undo.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::bots {

namespace asio = boost::asio;

bool is_lesson_path(std::string_view path);
// "instructions", "skill" or "memory"; empty for a path that is no lesson.
std::string_view lesson_kind(std::string_view path);
// 4000 for memory, 8000 for a skill's "SKILL.md", none for the rest.
std::optional<size_t> lesson_size_cap(std::string_view path);

// A commit of 7 to 64 hexadecimal digits and a relative lesson path of plain
// names (no root, no empty, "." or ".." component); else "not a lesson of
// this bot's". Runs before any git command sees either.
Result<> check_lesson_owner(std::string_view commit, std::string_view path);

// The file as it was at `revision` ("show {revision}:{path}"); empty when git
// cannot show it (no such file then, no such revision).
asio::awaitable<std::string> file_at_revision(std::string folder, std::string revision,
                                              std::string path);

// A front matter's "description:" value (the text begins with "---"); none
// without one, for an empty one or a block value ("|", ">").
std::optional<std::string> skill_description(std::string_view text);
// The diff's added lines ("+" but not "+++"), without the "+", trimmed.
std::vector<std::string> added_lines(std::string_view diff);
// Without leading blanks, "#", "*", "-", ">" and every "**".
std::string plain_rule_text(std::string_view line);
// The first line, trimmed; past 140 characters cut to 140 and "…".
std::string lesson_summary(std::string_view text);

// The summary of a lesson file from its text (as it was before the commit
// for a removed file, as committed otherwise) and, for a rules file, the
// lines the commit added to it.
std::string learned_file_summary(std::string_view path, std::string_view text,
                                 const std::vector<std::string>& added);
// "`{path}` is {n} characters, over its {cap} cap: trim it." when it is.
std::optional<std::string> over_cap_notice(std::string_view path, std::string_view text);

// What Nolm tells the bot after the user undid a lesson (a "Review:" prompt,
// so the turn it starts causes no review).
std::string undo_notice(std::string_view path, std::string_view commit);
// "Undone by the user: {path} from {first 7 of commit}".
std::string undo_commit_message(std::string_view path, std::string_view commit);
// The patch with `from` replaced by `to` in its header lines ("diff --git ",
// "--- ", "+++ ") before the first hunk; every other byte kept.
std::string retarget_patch(std::string_view patch, std::string_view from, std::string_view to);

}  // namespace nolm::bots
