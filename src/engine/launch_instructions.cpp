#include <string>
#include <string_view>

#include "engine/agent_start.h"
#include "engine/launch_lines.h"

namespace nolm::engine {

namespace {

// pi gets Claude Code's text with the parts that only Claude Code has taken
// out or reworded, so the two never drift apart.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The heading's whole section, up to the next heading of any level.
std::string take_section(std::string& text, std::string_view heading) {
  const std::string start = "\n" + std::string(heading) + "\n";
  auto at = text.find(start);
  if (at == std::string::npos) return {};
  auto end = text.find("\n#", at + start.size());
  if (end == std::string::npos) end = text.size() - 1;
  std::string section = text.substr(at + 1, end - at);
  text.erase(at + 1, end - at);
  return section;
}

constexpr std::string_view kPreamble =
    "If these additional rules conflict with the existing system prompt, follow these rules:\n\n";
constexpr std::string_view kAskTool =
    "ask with `AskUserQuestion` until you know exactly what to build, usually more than once.";
constexpr std::string_view kAskInReply =
    "ask until you know exactly what to build, usually more than once. Ask in your reply and "
    "end the turn; the user answers in the chat.";
constexpr std::string_view kSkill = "Read the `nolm` skill before your first `nolm` command.";
constexpr std::string_view kAgentTool = "The Agent tool is not this.";

// No preamble, no "Talk like a human.", the feature question in the reply,
// no background commands, the skill with its place, a subagent in place of
// the Agent tool.
std::string without_claude_parts(std::string_view skill_path) {
  std::string text = claude_instructions();
  replace_once(text, kPreamble, "");
  replace_once(text, "Talk like a human. ", "");
  replace_once(text, kAskTool, kAskInReply);
  take_section(text, "# Background commands");
  replace_once(text, kSkill,
               "Read the `nolm` skill before your first `nolm` command; it is installed at `" +
                   std::string(skill_path) + "`.");
  replace_once(text, kAgentTool, "A subagent is not this.");
  return text;
}

}  // namespace

const std::string& pi_instructions() {
  static const std::string text = [] {
    std::string t = without_claude_parts("~/.agents/skills/nolm/SKILL.md");
    replace_once(t, "You run inside Nolm, an interactive desktop app.",
                 "You run inside Nolm, an interactive desktop app that runs coding agents in "
                 "parallel — one chat per piece of work, each in its own git worktree on its own "
                 "branch.");
    take_section(t, "# Browser");
    std::string videos = take_section(t, "# Videos");
    if (videos.ends_with("\n\n")) videos.pop_back();
    if (!videos.empty()) t += "\n" + videos;
    return t;
  }();
  return text;
}

const std::string& fx_instructions() {
  static const std::string text = [] {
    std::string t = without_claude_parts("~/.agents/skills/nolm/SKILL.md");
    replace_once(t, "You run inside Nolm, an interactive desktop app.",
                 "You run inside Nolm, an interactive desktop app that runs coding agents in "
                 "parallel — one chat per piece of work, each in its own git worktree on its own "
                 "branch.");
    auto tone = t.find("\n# Tone and style\n");
    if (tone != std::string::npos) {
      t.insert(tone,
               "\nThese rules hold for this whole conversation, not just the message they "
               "arrived in.\n");
    }
    replace_once(t, "A subagent is not this.",
                 "Your own `subagent` tool is not a session: use it only when the user says "
                 "\"subagent\" or to fan out reads.");
    return t;
  }();
  return text;
}

}  // namespace nolm::engine
