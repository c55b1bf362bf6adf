#pragma once
// The sections agents' instructions are made of, each written once with
// what differs between agents as its parameters. An agent's text is its
// sections in its order, joined by blank lines; each section ends in one
// line break.

#include <initializer_list>
#include <string>
#include <string_view>

namespace nolm::harness::sections {

// Paragraphs of sentences, one bullet a line, or one sentence a line.
enum class Form { Prose, List, Lines };
// The few sentences an agent needs, the whole road, or the whole road one
// sentence a line.
enum class Detail { Brief, Full, Lines };

// Where each agent finds the `nolm` skill that the client writes.
inline constexpr std::string_view kClaudeSkillPath = "~/.claude/skills/nolm/SKILL.md";
inline constexpr std::string_view kCodexSkillPath = "~/.codex/skills/nolm/SKILL.md";
inline constexpr std::string_view kAgentsSkillPath = "~/.agents/skills/nolm/SKILL.md";

std::string joined(std::initializer_list<std::string> sections);

// "You run inside Nolm…", with what the app does when `parallel`.
std::string opening(bool parallel);

// Prose opens with "Talk like a human." when `human`; a list names files
// as links only when `file_links` (prose and lines always do).
std::string tone(Form form, bool human = false, bool file_links = true);
// Prose says not to explain the work when `no_how`; the list always does.
std::string closing_text(Form form, bool no_how = false);

// How a feature question is asked: with Claude Code's question tool, in
// the reply, or in the reply over a few rounds.
enum class Asking { Tool, InReply, InReplyRounds };
// A list always asks in the reply, over a few rounds; lines always with the
// `ask_user_question` tool.
std::string proactiveness(Form form, Asking asking = Asking::InReplyRounds);
// What prose says of a comment: only why; one or two lines of why; or
// those and what documentation comments may say. The list and lines always
// say all of it.
enum class Comments { Why, WhyInALine, WhyAndDocs };
std::string code_style(Form form, Comments comments = Comments::WhyAndDocs);
std::string git(Form form);
std::string background_commands(Form form);

struct Orchestration {
  // A few sentences, the asking phrases in one sentence, the phrases listed
  // one a line, or the asking phrases one sentence a line.
  enum class Reach { Brief, Sentences, Listed, Lines } reach;
  // Where the `nolm` skill is installed; not named when empty.
  std::string_view skill_path;
  // Said after the skill's place, as how the agent loads it.
  std::string_view skill_loading;
  // The sentence on the agent's own helper that is not a session.
  std::string_view not_this;
  // A paragraph of the agent's own at the section's end.
  std::string_view last = {};
};
std::string orchestration(const Orchestration& o);

// Brief names no other browser unless `no_other`; the whole road and lines
// always forbid the others.
std::string browser(Detail detail, bool no_other = false);
std::string videos(Detail detail);
// The whole road tells of a secret saved earlier when `saved_earlier`
// (lines never do).
std::string secrets(Detail detail, bool saved_earlier = true);
// The whole road says the link needs no session named when `names_session`
// (lines always say it links to this session).
std::string issues(Detail detail, bool names_session = true);
std::string feature_requests(Detail detail);

}  // namespace nolm::harness::sections
