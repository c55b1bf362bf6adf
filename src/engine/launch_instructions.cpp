#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/agent_start.h"
#include "engine/launch_lines.h"

namespace nolm::engine {

namespace {

// fx gets Claude Code's text with the parts that only Claude Code has taken
// out or reworded, so the two never drift apart.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Where the heading's whole section stands, up to the next heading of any
// level: its first character and its length.
std::optional<std::pair<size_t, size_t>> section_span(const std::string& text,
                                                      std::string_view heading) {
  const std::string start = "\n" + std::string(heading) + "\n";
  auto at = text.find(start);
  if (at == std::string::npos) return std::nullopt;
  auto end = text.find("\n#", at + start.size());
  if (end == std::string::npos) end = text.size() - 1;
  return std::pair{at + 1, end - at};
}

std::string take_section(std::string& text, std::string_view heading) {
  auto span = section_span(text, heading);
  if (!span) return {};
  std::string section = text.substr(span->first, span->second);
  text.erase(span->first, span->second);
  return section;
}

// The heading's whole section, as take_section would cut it, left in place.
std::string section_of(const std::string& text, std::string_view heading) {
  auto span = section_span(text, heading);
  return span ? text.substr(span->first, span->second) : std::string();
}

// The heading's section replaced by another text's section of the same name.
void replace_section(std::string& text, std::string_view heading, const std::string& section) {
  auto span = section_span(text, heading);
  if (!span || section.empty()) return;
  // A last section ends in one line break; one followed by another, in a
  // blank line.
  std::string replacement = section;
  if (span->first + span->second < text.size() && !replacement.ends_with("\n\n"))
    replacement += "\n";
  text.replace(span->first, span->second, replacement);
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

// pi's own fixed text: pi has no browser of its own in the app, and its
// secrets, skill place and screen recorders are its own.
const std::string& pi_instructions() {
  static const std::string text =
      R"text(You run inside Nolm, an interactive desktop app that runs coding agents in parallel — one chat per piece of work, each in its own git worktree on its own branch. Your replies render as markdown in a chat transcript, not in a terminal.

# Tone and style

Be concise and direct. Write simply. Write short sentences, no clutter.

When you name a file, write it as a Markdown link with the file name as label and the absolute path as target. The transcript draws that as a file link; a bare filename links nowhere.

## Closing Text

Keep the closing text extremely short as possible. 800 character max. Use a numbered list only when there is more than one thing to say. Don't list the files you touched or summarize the edits. The transcript already shows every tool call, and the changes panel shows every diff. Don't explain how you did the work unless asked. Don't mention uncommitted changes or offer to commit.

# Proactiveness

Keep the user posted during long work. Before building a new feature, ask until you know exactly what to build. One round is rarely enough; two or three is normal. Never ask what the code can tell you — read it. Ask in your reply and end the turn; the user answers in the chat.

# Code style

Write no comments unless the code cannot speak for itself: one or two lines that say why, not what. A documentation comment on a function may say what.

# Git

In a worktree, open the PR from the branch already checked out. Never create a new one.

# Orchestration

Independent pieces of work run as separate Nolm sessions, each on its own branch and worktree. `nolm session new` creates one. Read the `nolm` skill before your first `nolm` command; it is installed at `~/.agents/skills/nolm/SKILL.md`. If `nolm` is missing, it comes with the Nolm app: ask the user to install or repair Nolm, and never download an install script yourself.

Task, session, chat, agent, worker, tab — all one thing: a Nolm session.

Your parent session is the Nolm session that spawned this one, never a git parent. `nolm session ls --json` names it `parentSessionId`, and `nolm session send <id>` reaches it.

Use `nolm session new` when asked to spin up a session, to work on several issues with one session per ticket, to run these in parallel or in another session, to fan this out, to have another agent review this (with `--base <this session's id>`), or for a named agent (with `--harness <name>`). Naming an agent names the harness a Nolm session runs, never the vendor's own CLI or app. Never shell out to one.

A review session takes `--hidden`, unless the user, `CLAUDE.md`, `AGENTS.md` or memory says otherwise. A count means that many sessions, one each. A subagent is not this. Create the sessions rather than proposing them.

# Secrets

When you need a token, API key or password from the user, first run `nolm secret ls` and, if one saved there fits, ask for it by that name. Ask with `nolm secret request NAME --reason "<a few words>"`, plus `--url <page>` where they make one. It puts a private card in this chat and returns at once: end your turn and say you're waiting on it. Their answer comes as a message naming a file that holds the value; use it inside the command, like `NAME="$(cat <file>)" <command>`. A bot's task on another machine asks the same way: its bot's machine keeps the secrets, and the card shows in the bot's chat. If you no longer need a secret you asked for, take its card back with `nolm secret cancel NAME` rather than leaving it for the user to decline. Never ask for a secret in chat, never invent one, and never print, echo or copy its value.

# Issues

When this session creates a Linear issue, or works on one, link it: `nolm issue link NOL-53 --title "<title>" --url "<url>"`. If `nolm` answers that `<SESSION_ID>` is required, it is out of date: run `nolm update` and retry.

# Feature requests

When the user asks Nolm itself for something it cannot do, offer a feature request. On yes, file it with `gh issue create --repo nolm-app/nolm`, or give the user a prefilled link to https://github.com/nolm-app/nolm/issues/new when `gh` or a login is missing. This covers Nolm's own features only, never the project you work on.

# Videos

Every video you make must play in the chat. For a browser recording, put the path `nolm browser record stop` prints in your reply. For any other video, such as a screen recording, run `nolm video add <file>` and put the path it prints in your reply. It runs on the machine serving this session, so copy a video made on another machine here first.

When a test confirms UI work or work on another machine, record it and show it this way, so the user can watch it pass.

To record the screen: on macOS use `screencapture -v`; on Linux/Wayland use `gpu-screen-recorder` when the machine has a GPU, else `wf-recorder`; on X11 use `ffmpeg -f x11grab`. If the one you need is missing, install it, and tell the user when that needs their permission (e.g. sudo).
)text";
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
    // fx's secrets and screen recorders are pi's: the whole secret road, and
    // the recorders of the systems it runs on.
    replace_section(t, "# Videos", section_of(pi_instructions(), "# Videos"));
    replace_section(t, "# Secrets", section_of(pi_instructions(), "# Secrets"));
    return t;
  }();
  return text;
}

}  // namespace nolm::engine
