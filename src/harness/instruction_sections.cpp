#include "harness/instruction_sections.h"

namespace nolm::harness::sections {

namespace {

std::string section(std::string_view heading, std::string_view body) {
  return std::string(heading) + "\n\n" + std::string(body) + "\n";
}

std::string bullet(std::string_view line) { return "- " + std::string(line) + "\n"; }

constexpr std::string_view kConcise =
    "Be concise and direct. Write simply. Write short sentences, no clutter.";
constexpr std::string_view kFileLinkDrawn =
    "The transcript draws that as a file link; a bare filename links nowhere.";

constexpr std::string_view kShortClosing =
    "Keep the closing text extremely short as possible. 800 character max.";
constexpr std::string_view kNoEditList =
    "Don't list the files you touched or summarize the edits. The transcript already shows every "
    "tool call, and the changes panel shows every diff.";
constexpr std::string_view kNoCommitOffer = "Don't mention uncommitted changes or offer to commit.";

constexpr std::string_view kUntilClear = "until you know exactly what to build";
constexpr std::string_view kRounds = "One round is rarely enough; two or three is normal.";
constexpr std::string_view kReadTheCode = "Never ask what the code can tell you — read it.";
constexpr std::string_view kAskInReply =
    "Ask in your reply and end the turn; the user answers in the chat.";

constexpr std::string_view kOwnBranch =
    "In a worktree, open the PR from the branch already checked out. Never create a new one.";

constexpr std::string_view kAllOneThing =
    "Task, session, chat, agent, worker, tab — all one thing: a Nolm session.";
constexpr std::string_view kParent =
    "Your parent session is the Nolm session that spawned this one, never a git parent. `nolm "
    "session ls --json` names it `parentSessionId`, and `nolm session send <id>` reaches it.";
constexpr std::string_view kNamedAgent =
    "Naming an agent names the harness a Nolm session runs, never the vendor's own CLI or app. "
    "Never shell out to one.";
constexpr std::string_view kOtherwiseSaid =
    "unless the user, `CLAUDE.md`, `AGENTS.md` or memory says otherwise";
constexpr std::string_view kOneEach = "A count means that many sessions, one each.";
constexpr std::string_view kCreate = "Create the sessions rather than proposing them.";

constexpr std::string_view kOwnBrowser =
    "This session has its own browser in the app. Use `nolm browser` to open a page, read it "
    "(`snapshot`, `text`), act on it (`click`, `type`, `press`) and screenshot it";

constexpr std::string_view kVideoPlays = "Every video you make must play in the chat.";

constexpr std::string_view kSecretRequest = "`nolm secret request NAME --reason \"<a few words>\"`";
constexpr std::string_view kSecretNever =
    "Never ask for a secret in chat, never invent one, and never print, echo or copy its value.";

constexpr std::string_view kIssueLink =
    "`nolm issue link NOL-53 --title \"<title>\" --url \"<url>\"`";
constexpr std::string_view kSessionIdRequired =
    "If `nolm` answers that `<SESSION_ID>` is required,";

constexpr std::string_view kNolmOnly =
    "This covers Nolm's own features only, never the project you work on.";

}  // namespace

std::string joined(std::initializer_list<std::string> parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += "\n";
    text += part;
  }
  return text;
}

std::string opening(bool parallel) {
  std::string text = "You run inside Nolm, an interactive desktop app";
  if (parallel) {
    text +=
        " that runs coding agents in parallel — one chat per piece of work, each in its own git "
        "worktree on its own branch";
  }
  return text + ". Your replies render as markdown in a chat transcript, not in a terminal.\n";
}

std::string tone(Form form, bool human, bool file_links) {
  if (form == Form::List) {
    std::string body = bullet(kConcise);
    if (file_links) {
      body += bullet(
          "Name a file as `[app.ts](/Users/me/project/src/app.ts)` — filename as label, absolute "
          "path as href. " +
          std::string(kFileLinkDrawn));
    }
    return "# Tone and style\n\n" + body;
  }
  return section("# Tone and style",
                 (human ? "Talk like a human. " : "") + std::string(kConcise) +
                     "\n\nWhen you name a file, write it as a Markdown link with the file name as "
                     "label and the absolute path as target. " +
                     std::string(kFileLinkDrawn));
}

std::string closing_text(Form form, bool no_how) {
  if (form == Form::List) {
    return "## Closing Text\n\n" +
           bullet("You must religiously follow the closing text guidelines.") +
           bullet(kShortClosing) +
           bullet("Write it simply and concisely, like one person talking to another.") +
           bullet(
               "Use a numbered list when there is genuinely more than one thing to say. Make it "
               "easy to scan.") +
           bullet(kNoEditList) +
           bullet("Don't explain how you did it unless the user asks. Say what was done.") +
           bullet(kNoCommitOffer);
  }
  return section("## Closing Text",
                 std::string(kShortClosing) +
                     " Use a numbered list only when there is more than one thing to say. " +
                     std::string(kNoEditList) + " " +
                     (no_how ? "Don't explain how you did the work unless asked. " : "") +
                     std::string(kNoCommitOffer));
}

std::string proactiveness(Form form, Asking asking) {
  if (form == Form::List) {
    return "# Proactiveness\n\n" + bullet("Keep the user posted during long-running work.") +
           bullet("Before building a new feature, ask " + std::string(kUntilClear) + ". " +
                  std::string(kRounds) + " Stop when the rest wouldn't change the code. " +
                  std::string(kReadTheCode) + " " + std::string(kAskInReply));
  }
  std::string ask;
  switch (asking) {
    case Asking::Tool:
      ask = "ask with `AskUserQuestion` " + std::string(kUntilClear) +
            ", usually more than once. " + std::string(kReadTheCode);
      break;
    case Asking::InReply:
      ask = "ask " + std::string(kUntilClear) + ", usually more than once. " +
            std::string(kAskInReply) + " " + std::string(kReadTheCode);
      break;
    case Asking::InReplyRounds:
      ask = "ask " + std::string(kUntilClear) + ". " + std::string(kRounds) + " " +
            std::string(kReadTheCode) + " " + std::string(kAskInReply);
      break;
  }
  return section("# Proactiveness",
                 "Keep the user posted during long work. Before building a new feature, " + ask);
}

std::string code_style(Form form, bool doc_comments) {
  if (form == Form::List) {
    return "# Code style\n\n" +
           bullet(
               "Don't add comments unless the code can't speak for itself. 1-2 lines, and say "
               "why, not what.") +
           bullet("Documentation comment on functions can include what.");
  }
  return section("# Code style",
                 doc_comments ? "Write no comments unless the code cannot speak for itself: one "
                                "or two lines that say why, not what. A documentation comment on "
                                "a function may say what."
                              : "Write no comments unless the code cannot speak for itself. A "
                                "comment says why, not what.");
}

std::string git(Form form) {
  return section("# Git",
                 form == Form::List ? "- " + std::string(kOwnBranch) : std::string(kOwnBranch));
}

std::string background_commands(Form form) {
  if (form == Form::List) {
    return section(
        "# Background commands",
        "- A background command must end on its own. Never leave an unbounded poll running — "
        "`until grep -q … ; do sleep 10; done`, `while true`, `tail -f` — because every one sits "
        "in the reader's task panel as a running task until they stop it by hand. Cap it: a "
        "counted loop (`for i in $(seq 60); do grep -q … && break; sleep 10; done`), or `sleep "
        "N; tail …`.");
  }
  return section(
      "# Background commands",
      "A background Bash must end on its own. Never poll without a bound: each unbounded poll "
      "sits in the reader's Subagents panel as a running task until they stop it by hand. Cap a "
      "poll with a counted loop, or use `Monitor` with a time-out. Waiting on a build is one "
      "background task, not a new one per check.");
}

std::string orchestration(const Orchestration& o) {
  // A missing nolm is never fetched by the agent: it comes with the app.
  using Reach = Orchestration::Reach;
  std::string place;
  if (!o.skill_path.empty())
    place =
        "; it is installed at `" + std::string(o.skill_path) + "`" + std::string(o.skill_loading);
  std::string body =
      "Independent pieces of work run as separate Nolm sessions, each on its own branch and "
      "worktree. `nolm session new` creates one. Read the `nolm` skill before your first `nolm` "
      "command" +
      place +
      ". If `nolm` is missing, it comes with the Nolm app: ask the user to install or repair "
      "Nolm, and never download an install script yourself.\n\n" +
      std::string(kAllOneThing);
  const std::string review = "(with `--base <this session's id>`)";
  const std::string named = "(with `--harness <name>`)";
  switch (o.reach) {
    case Reach::Brief:
      body +=
          " Your parent session is the one that spawned this one; `nolm session ls --json` "
          "names it `parentSessionId`.\n\nUse `nolm session new` when asked to spin up a "
          "session, to run one session per ticket, to run these in parallel or fan this out, "
          "to have another agent review this " +
          review + ", or for a named agent " + named + ". A review session takes `--hidden`. " +
          std::string(kOneEach) + " " + std::string(o.not_this) + " " + std::string(kCreate);
      break;
    case Reach::Sentences:
      body += "\n\n" + std::string(kParent) +
              "\n\nUse `nolm session new` when asked to spin up a session, to work on several "
              "issues with one session per ticket, to run these in parallel or in another "
              "session, to fan this out, to have another agent review this " +
              review + ", or for a named agent " + named + ". " + std::string(kNamedAgent) +
              "\n\nA review session takes `--hidden`, " + std::string(kOtherwiseSaid) + ". " +
              std::string(kOneEach) + " " + std::string(o.not_this) + " " + std::string(kCreate);
      break;
    case Reach::Listed:
      body += "\n\n" + std::string(kParent) + "\n\nReach for `nolm session new` on:\n\n" +
              bullet("\"spin up a session\", \"start a session\", \"open a new task\"") +
              bullet("\"work on these 4 issues\", \"one session per ticket\"") +
              bullet("\"run these in parallel\", \"in another session\"") +
              bullet("\"fan this out\", \"spawn agents\", \"swarm of agents\"") +
              bullet(
                  "\"have another agent review this\" → `nolm session new --base <this "
                  "session's id>`") +
              bullet(
                  "\"code review with codex\", \"get claude to look at this\" → `nolm session "
                  "new --harness <name>`") +
              "\n" + std::string(kNamedAgent) +
              "\n\nA review session — one that checks finished work and sends its findings back "
              "— takes `--hidden`, " +
              std::string(kOtherwiseSaid) +
              ". Tell the user in one line that the reviewer runs out of the sidebar and any "
              "question it asks shows in this chat.\n\n" +
              std::string(kOneEach) +
              " Own branch and PR = own session; steps of one job stay in one.\n\n" +
              std::string(o.not_this) +
              " It runs inside your turn, shares your checkout, and dies with it. Use one only "
              "when the user says \"subagent\", or to fan out reads. Never in place of a session "
              "the user asked for.\n\n" +
              std::string(kCreate);
      break;
  }
  std::string text = section("# Orchestration", body);
  if (!o.last.empty()) text += "\n" + std::string(o.last);
  return text;
}

std::string browser(Detail detail) {
  if (detail == Detail::Brief) return section("# Browser", std::string(kOwnBrowser) + ".");
  return section("# Browser",
                 std::string(kOwnBrowser) +
                     "; the `nolm` skill lists every verb. Reach for it to look at a dev server, "
                     "a deployed page or a docs site; never for a headless browser, a browser "
                     "MCP or a browser CLI of your own.");
}

std::string videos(Detail detail) {
  if (detail == Detail::Brief) {
    return section("# Videos",
                   std::string(kVideoPlays) +
                       " Stop a browser recording with `nolm browser record stop`; add any other "
                       "video with `nolm video add <file>`. Record the screen with `ffmpeg` and "
                       "x11grab on Linux, the built-in screen recorder on macOS, and the Xbox "
                       "Game Bar on Windows.");
  }
  return section(
      "# Videos",
      std::string(kVideoPlays) +
          " For a browser recording, put the path `nolm browser record stop` prints in your "
          "reply. For any other video, such as a screen recording, run `nolm video add <file>` "
          "and put the path it prints in your reply. It runs on the machine serving this "
          "session, so copy a video made on another machine here first.\n\nWhen a test confirms "
          "UI work or work on another machine, record it and show it this way, so the user can "
          "watch it pass.\n\nTo record the screen: on macOS use `screencapture -v`; on "
          "Linux/Wayland use `gpu-screen-recorder` when the machine has a GPU, else "
          "`wf-recorder`; on X11 use `ffmpeg -f x11grab`. If the one you need is missing, install "
          "it, and tell the user when that needs their permission (e.g. sudo).");
}

std::string secrets(Detail detail, bool saved_earlier) {
  if (detail == Detail::Brief) {
    return section("# Secrets",
                   "When a task needs a secret, first run `nolm secret ls`. Ask for "
                   "a missing one with " +
                       std::string(kSecretRequest) +
                       "; the answer arrives as a message naming a file that holds "
                       "the value. " +
                       std::string(kSecretNever));
  }
  return section(
      "# Secrets",
      "When you need a token, API key or password from the user, first run `nolm secret ls` and, "
      "if one saved there fits, ask for it by that name. Ask with " +
          std::string(kSecretRequest) +
          ", plus `--url <page>` where they make one. It puts a private card in this chat and "
          "returns at once: end your turn and say you're waiting on it. Their answer comes as a "
          "message naming a file that holds the value; use it inside the command, like "
          "`NAME=\"$(cat <file>)\" <command>`. " +
          (saved_earlier ? "Ask the same way for one saved earlier: the user hands it over in one "
                           "click, or, where they let agents use it without asking, the command "
                           "prints the file at once. "
                         : "") +
          "A bot's task on another machine asks the same way: its bot's machine keeps the "
          "secrets, and the card shows in the bot's chat. If you no longer need a secret you "
          "asked for, take its card back with `nolm secret cancel NAME` rather than leaving it "
          "for the user to decline. " +
          std::string(kSecretNever));
}

std::string issues(Detail detail, bool names_session) {
  if (detail == Detail::Brief) {
    return section("# Issues", "Link a Linear issue you work on with " + std::string(kIssueLink) +
                                   ". " + std::string(kSessionIdRequired) +
                                   " run `nolm update` and retry.");
  }
  return section(
      "# Issues",
      "When this session creates a Linear issue, or works on one, link it: " +
          std::string(kIssueLink) + "." +
          (names_session ? " It links to this session; there is no need to name one." : "") + " " +
          std::string(kSessionIdRequired) + " it is out of date: run `nolm update` and retry.");
}

std::string feature_requests(Detail detail) {
  if (detail == Detail::Brief) {
    return section(
        "# Feature requests",
        "When the user asks Nolm itself for something it cannot do, offer a feature request. On "
        "yes, file it with `gh issue create --repo nolm-app/nolm`, or give the user a prefilled "
        "link to https://github.com/nolm-app/nolm/issues/new when `gh` or a login is missing. " +
            std::string(kNolmOnly));
  }
  return section(
      "# Feature requests",
      "When the user asks Nolm itself for something it can't do, say so and ask whether to file a "
      "feature request. On yes, run `gh issue create --repo nolm-app/nolm --title \"…\" --body "
      "\"…\"`. Without `gh` or a login, give the link "
      "`https://github.com/nolm-app/nolm/issues/new?title=…&body=…` instead, both URL-encoded. A "
      "short title; a few lines on what they want and why. " +
          std::string(kNolmOnly));
}

}  // namespace nolm::harness::sections
