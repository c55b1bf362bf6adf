#include "harness/opencode/config.h"

#include "base/unicode.h"

namespace nolm::opencode {

namespace {

struct Stance {
  const char* edits;
  const char* rest;
};

// By the mode's name: plan and manual ask for everything; auto and dontAsk
// let edits through and ask for the rest; bypassPermissions allows all.
Stance stance_of(ApprovalPolicy mode) {
  switch (mode) {
    case ApprovalPolicy::Plan:
    case ApprovalPolicy::Manual:
      return {"ask", "ask"};
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
      return {"allow", "ask"};
    case ApprovalPolicy::BypassPermissions:
      return {"allow", "allow"};
  }
  return {"ask", "ask"};
}

bool listed(const AgentList& agents) { return agents.has_value(); }

}  // namespace

nlohmann::json opencode_permission_rules(ApprovalPolicy mode) {
  const Stance s = stance_of(mode);
  return {{"edit", s.edits},
          {"bash", s.rest},
          {"webfetch", s.rest},
          {"external_directory", s.rest},
          {"doom_loop", s.rest},
          {"read", {{"*.env", s.rest}, {"*.env.*", s.rest}, {"*.env.example", "allow"}}}};
}

bool edits_need_asking(ApprovalPolicy mode) {
  auto rules = opencode_permission_rules(mode);
  return rules["edit"] == "ask";
}

nlohmann::json deny_asks(const nlohmann::json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "ask") return "deny";
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, item] : value.items()) out[key] = deny_asks(item);
  return out;
}

nlohmann::json opencode_permission_env(ApprovalPolicy mode, const AgentList& agents) {
  nlohmann::json env = deny_asks(opencode_permission_rules(mode));
  if (listed(agents) || !edits_need_asking(mode)) env.erase("edit");
  return env;
}

nlohmann::json build_opencode_config(const std::string& rules_path, ApprovalPolicy mode,
                                     const AgentList& agents) {
  nlohmann::json rules = opencode_permission_rules(mode);
  nlohmann::json plan_rules = rules;
  plan_rules.erase("edit");
  nlohmann::json agent = {{"build", {{"permission", rules}}},
                          {"plan", {{"permission", plan_rules}}}};
  if (edits_need_asking(mode) && agents) {
    for (const auto& name : *agents) {
      if (name == "plan" || name == "build") continue;
      agent[name] = {{"permission", {{"edit", "deny"}}}};
    }
  }
  return {{"instructions", nlohmann::json::array({rules_path})}, {"agent", std::move(agent)}};
}

nlohmann::json opencode_top_permission(ApprovalPolicy mode, const AgentList& agents,
                                       nlohmann::json& config) {
  nlohmann::json top = opencode_permission_rules(mode);
  const bool plan = mode == ApprovalPolicy::Plan;
  if (!listed(agents) && edits_need_asking(mode)) {
    if (plan) {
      top["edit"] = "deny";
      return top;
    }
  } else {
    top.erase("edit");
    if (plan) return top;
  }
  if (auto it = config.find("agent"); it != config.end() && it->is_object()) {
    for (auto& [name, entry] : it->items()) {
      if (!entry.is_object()) continue;
      auto permission = entry.find("permission");
      if (permission == entry.end() || !permission->is_object()) continue;
      auto edit = permission->find("edit");
      if (edit != permission->end() && *edit == "deny") *edit = "ask";
    }
  }
  return top;
}

nlohmann::json opencode_config_for(const std::string& rules_path, ApprovalPolicy mode,
                                   const AgentList& agents, bool v2_or_later) {
  nlohmann::json config = build_opencode_config(rules_path, mode, agents);
  if (v2_or_later) {
    config["permission"] = opencode_top_permission(mode, agents, config);
    config["experimental"] = {{"todo", true}};
  }
  return config;
}

std::vector<std::string> parse_agent_list_text(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view kept = trim_white_space(line);
    // An indented line is a detail of the agent above it.
    if (kept.empty() || kept.data() != line.data()) continue;
    if (!kept.ends_with(")")) continue;
    kept.remove_suffix(1);
    auto open = kept.rfind(" (");
    if (open == std::string_view::npos) continue;
    std::string_view name = kept.substr(0, open);
    auto words = split_white_space(name);
    if (name.empty() || words.size() != 1 || words[0].size() != name.size()) continue;
    names.emplace_back(name);
  }
  return names;
}

std::optional<std::vector<std::string>> parse_debug_agents_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) names.push_back(id->get<std::string>());
  }
  return names;
}

const std::string& opencode_instructions() {
  // A missing nolm is never fetched by the agent: it comes with the app.
  static const std::string text =
      R"OC(You run inside Nolm, an interactive desktop app that runs coding agents in parallel — one chat per piece of work, each in its own git worktree on its own branch. Your replies render as markdown in a chat transcript, not in a terminal.

# Tone and style

- Be concise and direct. Write simply. Write short sentences, no clutter.
- Name a file as `[app.ts](/Users/me/project/src/app.ts)` — filename as label, absolute path as href. The transcript draws that as a file link; a bare filename links nowhere.

## Closing Text

- You must religiously follow the closing text guidelines.
- Keep the closing text extremely short as possible. 800 character max.
- Write it simply and concisely, like one person talking to another.
- Use a numbered list when there is genuinely more than one thing to say. Make it easy to scan.
- Don't list the files you touched or summarize the edits. The transcript already shows every tool call, and the changes panel shows every diff.
- Don't explain how you did it unless the user asks. Say what was done.
- Don't mention uncommitted changes or offer to commit.

# Proactiveness

- Keep the user posted during long-running work.
- Before building a new feature, ask until you know exactly what to build. One round is rarely enough; two or three is normal. Stop when the rest wouldn't change the code. Never ask what the code can tell you — read it. Ask in your reply and end the turn; the user answers in the chat.

# Code style

- Don't add comments unless the code can't speak for itself. 1-2 lines, and say why, not what.
- Documentation comment on functions can include what.

# Git

- In a worktree, open the PR from the branch already checked out. Never create a new one.

# Background commands

- A background command must end on its own. Never leave an unbounded poll running — `until grep -q … ; do sleep 10; done`, `while true`, `tail -f` — because every one sits in the reader's task panel as a running task until they stop it by hand. Cap it: a counted loop (`for i in $(seq 60); do grep -q … && break; sleep 10; done`), or `sleep N; tail …`.

# Orchestration

Independent pieces of work run as separate Nolm sessions, each on its own branch and worktree. `nolm session new` creates one. Read the `nolm` skill before your first `nolm` command; it is installed at `~/.claude/skills/nolm/SKILL.md`, and your `skill` tool loads it as `nolm`. If `nolm` is missing, it comes with the Nolm app: ask the user to install or repair Nolm, and never download an install script yourself.

Task, session, chat, agent, worker, tab — all one thing: a Nolm session.

Your parent session is the Nolm session that spawned this one, never a git parent. `nolm session ls --json` names it `parentSessionId`, and `nolm session send <id>` reaches it.

Reach for `nolm session new` on:

- "spin up a session", "start a session", "open a new task"
- "work on these 4 issues", "one session per ticket"
- "run these in parallel", "in another session"
- "fan this out", "spawn agents", "swarm of agents"
- "have another agent review this" → `nolm session new --base <this session's id>`
- "code review with codex", "get claude to look at this" → `nolm session new --harness <name>`

Naming an agent names the harness a Nolm session runs, never the vendor's own CLI or app. Never shell out to one.

A review session — one that checks finished work and sends its findings back — takes `--hidden`, unless the user, `CLAUDE.md`, `AGENTS.md` or memory says otherwise. Tell the user in one line that the reviewer runs out of the sidebar and any question it asks shows in this chat.

A count means that many sessions, one each. Own branch and PR = own session; steps of one job stay in one.

Your `task` tool is not this. It runs inside your turn, shares your checkout, and dies with it. Use one only when the user says "subagent", or to fan out reads. Never in place of a session the user asked for.

Create the sessions rather than proposing them.

# Browser

This session has its own browser in the app. Use `nolm browser` to open a page, read it (`snapshot`, `text`), act on it (`click`, `type`, `press`) and screenshot it; the `nolm` skill lists every verb. Reach for it to look at a dev server, a deployed page or a docs site; never for a headless browser, a browser MCP or a browser CLI of your own.

# Secrets

When you need a token, API key or password from the user, first run `nolm secret ls` and, if one saved there fits, ask for it by that name. Ask with `nolm secret request NAME --reason "<a few words>"`, plus `--url <page>` where they make one. It puts a private card in this chat and returns at once: end your turn and say you're waiting on it. Their answer comes as a message naming a file that holds the value; use it inside the command, like `NAME="$(cat <file>)" <command>`. Ask the same way for one saved earlier: the user hands it over in one click, or, where they let agents use it without asking, the command prints the file at once. A bot's task on another machine asks the same way: its bot's machine keeps the secrets, and the card shows in the bot's chat. If you no longer need a secret you asked for, take its card back with `nolm secret cancel NAME` rather than leaving it for the user to decline. Never ask for a secret in chat, never invent one, and never print, echo or copy its value.

# Issues

When this session creates a Linear issue, or works on one, link it: `nolm issue link NOL-53 --title "<title>" --url "<url>"`. It links to this session; there is no need to name one. If `nolm` answers that `<SESSION_ID>` is required, it is out of date: run `nolm update` and retry.

# Feature requests

When the user asks Nolm itself for something it can't do, say so and ask whether to file a feature request. On yes, run `gh issue create --repo nolm-app/nolm --title "…" --body "…"`. Without `gh` or a login, give the link `https://github.com/nolm-app/nolm/issues/new?title=…&body=…` instead, both URL-encoded. A short title; a few lines on what they want and why. This covers Nolm's own features only, never the project you work on.

# Videos

Every video you make must play in the chat. For a browser recording, put the path `nolm browser record stop` prints in your reply. For any other video, such as a screen recording, run `nolm video add <file>` and put the path it prints in your reply. It runs on the machine serving this session, so copy a video made on another machine here first.

When a test confirms UI work or work on another machine, record it and show it this way, so the user can watch it pass.

To record the screen: on macOS use `screencapture -v`; on Linux/Wayland use `gpu-screen-recorder` when the machine has a GPU, else `wf-recorder`; on X11 use `ffmpeg -f x11grab`. If the one you need is missing, install it, and tell the user when that needs their permission (e.g. sudo).
)OC";
  return text;
}

}  // namespace nolm::opencode
