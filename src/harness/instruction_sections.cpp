/*
 * Writes the instructions for an agent that runs inside Nolm, with one function per Markdown
 * section. The caller picks a wording through Form, Detail or Orchestration::Reach and a few
 * flags, and joined() puts the finished sections together with blank lines between them. Sentences
 * used by several wordings are constants at the top, so an edit there reaches them all; other
 * wordings spell out their own text and need the same edit by hand. The functions keep no state,
 * so the same arguments give the same text.
 */
#include "harness/instruction_sections.h"

namespace nolm::harness::sections {

namespace {

// Ends the text with one newline, which joined() relies on to make a blank line between sections.
// A body that already ends in a newline would end with two, so the sections made wholly of bullets
// add their heading by hand.
std::string section(std::string_view heading, std::string_view body) {
  return std::string(heading) + "\n\n" + std::string(body) + "\n";
}

// Brings its own newline, so bullets can be added one after another. Where section() wraps a
// single bullet, the "- " is written directly, since section() supplies the newline.
std::string bullet(std::string_view line) { return "- " + std::string(line) + "\n"; }

// The pieces below are string_view, which + doesn't join to a std::string before C++26, hence the
// std::string(...) around them. Check how a piece begins and ends before changing it: some carry a
// space, a comma or a period that the surrounding text relies on.
constexpr std::string_view kConcise =
    "Be concise and direct. Write simply. Write short sentences, no clutter.";
// "That" points back, so this has to follow a sentence that tells the agent to write a link.
constexpr std::string_view kFileLinkDrawn =
    "The transcript draws that as a file link; a bare filename links nowhere.";
constexpr std::string_view kFileAsLink =
    "When you name a file, write it as a Markdown link with the file name as label and the "
    "absolute path as target.";

// The limit of 800 is also typed into the Lines wording of closing_text(); change both together.
constexpr std::string_view kShortClosing =
    "Keep the closing text extremely short as possible. 800 character max.";
constexpr std::string_view kNoEditList =
    "Don't list the files you touched or summarize the edits. The transcript already shows every "
    "tool call, and the changes panel shows every diff.";
constexpr std::string_view kNoCommitOffer = "Don't mention uncommitted changes or offer to commit.";

constexpr std::string_view kPosted = "Keep the user posted during long work.";
// Ends in a comma and a space, so a clause that starts with "ask" must follow.
constexpr std::string_view kBeforeFeature = "Before building a new feature, ";
// Has no period, because one wording goes on with ", usually more than once." and another ends the
// sentence here.
constexpr std::string_view kUntilClear = "until you know exactly what to build";
constexpr std::string_view kRounds = "One round is rarely enough; two or three is normal.";
constexpr std::string_view kReadTheCode = "Never ask what the code can tell you — read it.";
constexpr std::string_view kAskInReply =
    "Ask in your reply and end the turn; the user answers in the chat.";

// Left open at the end: code_style() goes on with a semicolon, a period or a colon.
constexpr std::string_view kNoComments =
    "Write no comments unless the code cannot speak for itself";

constexpr std::string_view kOwnBranch =
    "In a worktree, open the PR from the branch already checked out. Never create a new one.";

// The backticks are part of this piece, so callers add none. kReviewBase and kNamedHarness come
// without them, because they also stand inside a longer quoted command such as `nolm session new
// --harness <name>`.
constexpr std::string_view kSessionNew = "`nolm session new`";
constexpr std::string_view kSeparateSessions =
    "Independent pieces of work run as separate Nolm sessions, each on its own branch and worktree";
// Split from kFirstCommand so that orchestration_lines() can put the skill's path between the two.
constexpr std::string_view kReadSkill = "Read the `nolm` skill";
constexpr std::string_view kFirstCommand = " before your first `nolm` command";
constexpr std::string_view kNolmMissing =
    "If `nolm` is missing, it comes with the Nolm app: ask the user to install or repair Nolm, and "
    "never download an install script yourself.";
constexpr std::string_view kReviewBase = "--base <this session's id>";
constexpr std::string_view kNamedHarness = "--harness <name>";
// "It" is the parent session, so this follows a sentence about the parent, after either a
// semicolon or a period.
constexpr std::string_view kParentFound =
    "`nolm session ls --json` names it `parentSessionId`, and `nolm session send <id>` reaches it.";
constexpr std::string_view kAllOneThing =
    "Task, session, chat, agent, worker, tab — all one thing: a Nolm session.";
constexpr std::string_view kParent =
    "Your parent session is the Nolm session that spawned this one, never a git parent. ";
constexpr std::string_view kNamedAgent =
    "Naming an agent names the harness a Nolm session runs, never the vendor's own CLI or app. "
    "Never shell out to one.";
// Used in mid-sentence; the caller adds the punctuation after it.
constexpr std::string_view kOtherwiseSaid =
    "unless the user, `CLAUDE.md`, `AGENTS.md` or memory says otherwise";
constexpr std::string_view kOneEach = "A count means that many sessions, one each.";
constexpr std::string_view kCreate = "Create the sessions rather than proposing them.";

constexpr std::string_view kBrowserVerb = "`nolm browser`";
constexpr std::string_view kOwnBrowser = "This session has its own browser in the app";

constexpr std::string_view kRecordStop = "`nolm browser record stop`";
constexpr std::string_view kVideoAdd = "`nolm video add <file>`";

constexpr std::string_view kVideoPlays = "Every video you make must play in the chat.";

constexpr std::string_view kSecretLs = "`nolm secret ls`";
constexpr std::string_view kSecretCancel = "`nolm secret cancel NAME`";
constexpr std::string_view kUrlFlag = "`--url <page>`";
constexpr std::string_view kSecretRequest = "`nolm secret request NAME --reason \"<a few words>\"`";
constexpr std::string_view kSecretNever =
    "Never ask for a secret in chat, never invent one, and never print, echo or copy its value.";

constexpr std::string_view kIssueLink =
    "`nolm issue link NOL-53 --title \"<title>\" --url \"<url>\"`";
// Starts in lower case because it follows a comma or a colon, and its period ends the sentence.
constexpr std::string_view kUpdateRetry = "run `nolm update` and retry.";
constexpr std::string_view kSessionIdRequired =
    "If `nolm` answers that `<SESSION_ID>` is required,";

// Ends in "it " so that the caller can finish with "cannot do" or "can't do".
constexpr std::string_view kAsksNolm = "When the user asks Nolm itself for something it ";
// Kept without backticks, like the address below, because the Full wording adds flags to the
// command and a query to the address before it closes the quotes.
constexpr std::string_view kGhCreate = "gh issue create --repo nolm-app/nolm";
constexpr std::string_view kNewIssueUrl = "https://github.com/nolm-app/nolm/issues/new";
constexpr std::string_view kNolmOnly =
    "This covers Nolm's own features only, never the project you work on.";

}  // namespace

// Joins sections in the order given. Two parts "a\n" and "b\n" give "a\n\nb\n": the first newline
// ends the section, the added one makes the blank line.
std::string joined(std::initializer_list<std::string> parts) {
  std::string text;
  for (const auto& part : parts) {
    // Looks at the text gathered so far, not at the part. Empty parts at the front therefore add
    // nothing, while a later empty part still brings its newline.
    if (!text.empty()) text += "\n";
    text += part;
  }
  return text;
}

// The opening has no heading, so it writes its final newline itself instead of going through
// section(). The parallel clause has no period, because both variants go on with ". Your replies".
std::string opening(bool parallel) {
  std::string text = "You run inside Nolm, an interactive desktop app";
  if (parallel) {
    text +=
        " that runs coding agents in parallel — one chat per piece of work, each in its own git "
        "worktree on its own branch";
  }
  return text + ". Your replies render as markdown in a chat transcript, not in a terminal.\n";
}

// The flags matter in one form each: human in the prose form, file_links in List. Lines and prose
// carry the file link rule whatever file_links says; List drops it when the flag is false.
std::string tone(Form form, bool human, bool file_links) {
  if (form == Form::Lines) {
    // The last sentence is typed out here, so a change to kFileLinkDrawn doesn't reach this form.
    return section("# Tone and style",
                   "Be concise and direct. Write short sentences, no clutter.\n" +
                       std::string(kFileAsLink) +
                       "\nThe transcript draws that as a file link; a bare file name links "
                       "nowhere.");
  }
  if (form == Form::List) {
    std::string body = bullet(kConcise);
    if (file_links) {
      body += bullet(
          "Name a file as `[app.ts](/Users/me/project/src/app.ts)` — filename as label, absolute "
          "path as href. " +
          std::string(kFileLinkDrawn));
    }
    // The body already ends in a bullet's newline. Passing it through section() would leave two
    // blank lines before the next section once joined() adds its own newline.
    return "# Tone and style\n\n" + body;
  }
  // The parentheses around the choice are needed, as + binds tighter than ?:. Without them the
  // rest of the sum would belong to the false branch, and human would yield just its own sentence
  // as the body.
  return section("# Tone and style", (human ? "Talk like a human. " : "") + std::string(kConcise) +
                                         "\n\n" + std::string(kFileAsLink) + " " +
                                         std::string(kFileLinkDrawn));
}

// no_how is read in the prose form alone; Lines and List tell the agent not to explain how it did
// the work whatever the flag says.
std::string closing_text(Form form, bool no_how) {
  if (form == Form::Lines) {
    // The numbers are typed into the text, and "6. " stands in front of kNoCommitOffer, so adding
    // or moving a rule means renumbering by hand.
    return section("## Closing Text",
                   "Follow these closing-text rules strictly:\n"
                   "1. At most 800 characters.\n"
                   "2. Plain speech, as one person to another.\n"
                   "3. A numbered list only when there is more than one thing to say.\n"
                   "4. Don't list the files you touched or summarise the edits: the transcript "
                   "shows every tool call, and the changes panel shows every diff.\n"
                   "5. Don't explain how you did it unless asked.\n"
                   "6. " +
                       std::string(kNoCommitOffer));
  }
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
  // The optional sentence carries its own trailing space, so leaving it out doesn't leave a double
  // space before kNoCommitOffer.
  return section("## Closing Text",
                 std::string(kShortClosing) +
                     " Use a numbered list only when there is more than one thing to say. " +
                     std::string(kNoEditList) + " " +
                     (no_how ? "Don't explain how you did the work unless asked. " : "") +
                     std::string(kNoCommitOffer));
}

// asking is read in the prose form alone. Lines names the `ask_user_question` tool, and List tells
// the agent to ask in its reply, whatever value is passed.
std::string proactiveness(Form form, Asking asking) {
  if (form == Form::Lines) {
    return section("# Proactiveness",
                   std::string(kPosted) + "\n" + std::string(kBeforeFeature) +
                       "ask with the `ask_user_question` tool until it is clear what to build; "
                       "two or three rounds are normal.\nNever ask what the code can answer — "
                       "read it.");
  }
  if (form == Form::List) {
    return "# Proactiveness\n\n" + bullet("Keep the user posted during long-running work.") +
           bullet(std::string(kBeforeFeature) + "ask " + std::string(kUntilClear) + ". " +
                  std::string(kRounds) + " Stop when the rest wouldn't change the code. " +
                  std::string(kReadTheCode) + " " + std::string(kAskInReply));
  }
  std::string ask;
  // The result goes straight after "Before building a new feature, ", so a new Asking value needs
  // a case here; with ask left empty the section would stop in the middle of that sentence.
  switch (asking) {
    case Asking::Tool:
      ask = "ask with `AskUserQuestion` " + std::string(kUntilClear) +
            ", usually more than once. " + std::string(kReadTheCode);
      break;
    case Asking::InReply:
      ask = "ask " + std::string(kUntilClear) + ", usually more than once. " +
            std::string(kAskInReply) + " " + std::string(kReadTheCode);
      break;
    // Differs from InReply in two ways: the full sentence about two or three rounds replaces
    // "usually more than once", and the advice to read the code comes before the advice to ask in
    // the reply.
    case Asking::InReplyRounds:
      ask = "ask " + std::string(kUntilClear) + ". " + std::string(kRounds) + " " +
            std::string(kReadTheCode) + " " + std::string(kAskInReply);
      break;
  }
  return section("# Proactiveness", std::string(kPosted) + " " + std::string(kBeforeFeature) + ask);
}

// comments is read in the prose form alone. Lines and List both allow a documentation comment to
// say what a function does, whatever value is passed.
std::string code_style(Form form, Comments comments) {
  if (form == Form::Lines) {
    return section("# Code style", std::string(kNoComments) +
                                       "; then one or two lines that say why. Documentation "
                                       "comments on functions may say what.");
  }
  if (form == Form::List) {
    return "# Code style\n\n" +
           bullet(
               "Don't add comments unless the code can't speak for itself. 1-2 lines, and say "
               "why, not what.") +
           bullet("Documentation comment on functions can include what.");
  }
  // The rule starts with its punctuation because kNoComments has none. Why keeps this first text.
  // Other values replace it with the one that sets a length, and WhyAndDocs then adds a sentence,
  // so the appending must come after the replacement.
  std::string rule = ". A comment says why, not what.";
  if (comments != Comments::Why) rule = ": one or two lines that say why, not what.";
  if (comments == Comments::WhyAndDocs)
    rule += " A documentation comment on a function may say what.";
  return section("# Code style", std::string(kNoComments) + rule);
}

// The three forms give the same rule. Prose leaves the switch for the final return, and with no
// default a compiler can warn when Form gains a value that has no case.
std::string git(Form form) {
  switch (form) {
    case Form::Lines:
      return section("# Git",
                     "In a worktree, open the pull request from the branch already checked out. "
                     "Never create a new one.");
    case Form::List:
      return section("# Git", "- " + std::string(kOwnBranch));
    case Form::Prose:
      break;
  }
  return section("# Git", std::string(kOwnBranch));
}

std::string background_commands(Form form) {
  if (form == Form::Lines) {
    return section("# Background commands",
                   "A background command must end by itself.\nNever run an unbounded polling "
                   "loop or `tail -f`: each one stays in the reader's task panel until it is "
                   "stopped by hand. Cap a poll with a counted loop or a fixed sleep.");
  }
  if (form == Form::List) {
    // The counted loop in the example tries at most 60 times with 10 seconds of sleep after a
    // miss, so it gives up after about ten minutes. The "…" marks are part of the text and stand
    // for whatever the agent fills in.
    return section(
        "# Background commands",
        "- A background command must end on its own. Never leave an unbounded poll running — "
        "`until grep -q … ; do sleep 10; done`, `while true`, `tail -f` — because every one sits "
        "in the reader's task panel as a running task until they stop it by hand. Cap it: a "
        "counted loop (`for i in $(seq 60); do grep -q … && break; sleep 10; done`), or `sleep "
        "N; tail …`.");
  }
  // This wording names Bash, `Monitor` and the Subagents panel, so it fits an agent that has those
  // tools; the two wordings above speak of a background command and a task panel.
  return section(
      "# Background commands",
      "A background Bash must end on its own. Never poll without a bound: each unbounded poll "
      "sits in the reader's Subagents panel as a running task until they stop it by hand. Cap a "
      "poll with a counted loop, or use `Monitor` with a time-out. Waiting on a build is one "
      "background task, not a new one per check.");
}

namespace {

// One sentence a line, with the skill's place in the sentence that reads it.
std::string orchestration_lines(const Orchestration& o) {
  const std::string new_session = std::string(kSessionNew);
  // Both commas belong to this piece, so an empty path leaves none behind. With the path "/s" the
  // line reads "Read the `nolm` skill, installed at `/s`, before your first `nolm` command."
  std::string place;
  if (!o.skill_path.empty()) place = ", installed at `" + std::string(o.skill_path) + "`,";
  // This wording takes skill_path and not_this from the argument; skill_loading and last have no
  // effect here. The newlines inside the strings are what put each sentence on its own line.
  return section(
      "# Orchestration",
      std::string(kSeparateSessions) + ", created with " + new_session + ".\n" +
          std::string(kReadSkill) + place + std::string(kFirstCommand) + ".\n" +
          std::string(kNolmMissing) +
          "\nTask, session, chat, agent, worker and tab all mean one thing: a Nolm session.\n"
          "Your parent session is the session that spawned this one, never a git parent; " +
          std::string(kParentFound) + "\nUse " + new_session +
          " when asked to spin up or start sessions, to work on several issues one session each, "
          "to run things in parallel or to fan out.\nTo have another agent review this work, use "
          "`nolm session new " +
          std::string(kReviewBase) + "`; for another named agent, `nolm session new " +
          std::string(kNamedHarness) +
          "`.\nNaming an agent names the harness a session runs, never the vendor's own tool: "
          "never shell out to it.\nA review session takes `--hidden` " +
          std::string(kOtherwiseSaid) +
          "; tell the user in one line that the reviewer runs out of the sidebar. A count means "
          "that many sessions.\n" +
          std::string(o.not_this) + "\n" + std::string(kCreate));
}

}  // namespace

// Builds an opening that three reaches share, lets the switch add the wording for the chosen one,
// then wraps the whole in a single section and appends last.
std::string orchestration(const Orchestration& o) {
  // A missing nolm is never fetched by the agent: it comes with the app.
  using Reach = Orchestration::Reach;
  // Lines builds its whole section itself, so it leaves before the shared opening is made and
  // before last is added.
  if (o.reach == Reach::Lines) return orchestration_lines(o);
  // Here the path follows the sentence instead of splitting it. skill_loading comes right after
  // the closing backtick, so it has to bring its own leading space or punctuation, and no period,
  // since one follows. With an empty path it is dropped too.
  std::string place;
  if (!o.skill_path.empty())
    place =
        "; it is installed at `" + std::string(o.skill_path) + "`" + std::string(o.skill_loading);
  // Ends without a space or newline: Brief goes on in the same paragraph with a space, while
  // Sentences and Listed start a new one.
  std::string body = std::string(kSeparateSessions) + ". " + std::string(kSessionNew) +
                     " creates one. " + std::string(kReadSkill) + std::string(kFirstCommand) +
                     place + ". " + std::string(kNolmMissing) + "\n\n" + std::string(kAllOneThing);
  // The bracketed flags fit into the running sentences of Brief and Sentences. Listed shows the
  // full commands instead and uses neither.
  const std::string review = "(with `" + std::string(kReviewBase) + "`)";
  const std::string named = "(with `" + std::string(kNamedHarness) + "`)";
  const std::string parent = std::string(kParent) + std::string(kParentFound);
  switch (o.reach) {
    case Reach::Brief:
      // Brief describes the parent in its own words and leaves out how to send it a message. It
      // also gives `--hidden` without the exception that the longer wordings allow, so edits to
      // kParent, kParentFound or kOtherwiseSaid don't change it.
      body +=
          " Your parent session is the one that spawned this one; `nolm session ls --json` "
          "names it `parentSessionId`.\n\nUse " +
          std::string(kSessionNew) +
          " when asked to spin up a session, to run one session per ticket, to run these in "
          "parallel or fan this out, to have another agent review this " +
          review + ", or for a named agent " + named + ". A review session takes `--hidden`. " +
          std::string(kOneEach) + " " + std::string(o.not_this) + " " + std::string(kCreate);
      break;
    case Reach::Sentences:
      // Carries the triggers as one long sentence, then adds the rule about named agents and the
      // exception to `--hidden`, which Brief leaves out.
      body += "\n\n" + parent + "\n\nUse " + std::string(kSessionNew) +
              " when asked to spin up a session, to work on several issues with one session per "
              "ticket, to run these in parallel or in another session, to fan this out, to have "
              "another agent review this " +
              review + ", or for a named agent " + named + ". " + std::string(kNamedAgent) +
              "\n\nA review session takes `--hidden`, " + std::string(kOtherwiseSaid) + ". " +
              std::string(kOneEach) + " " + std::string(o.not_this) + " " + std::string(kCreate);
      break;
    case Reach::Listed:
      // Gives the triggers as phrases a user might type, with the command where a flag is needed.
      // The last bullet ends its own line, so the single newline after it is enough for a blank
      // line. The text after not_this starts with "It", so not_this has to end on the thing that
      // "It" refers to.
      body += "\n\n" + parent + "\n\nReach for " + std::string(kSessionNew) + " on:\n\n" +
              bullet("\"spin up a session\", \"start a session\", \"open a new task\"") +
              bullet("\"work on these 4 issues\", \"one session per ticket\"") +
              bullet("\"run these in parallel\", \"in another session\"") +
              bullet("\"fan this out\", \"spawn agents\", \"swarm of agents\"") +
              bullet("\"have another agent review this\" → `nolm session new " +
                     std::string(kReviewBase) + "`") +
              bullet(
                  "\"code review with codex\", \"get claude to look at this\" → `nolm session "
                  "new " +
                  std::string(kNamedHarness) + "`") +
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
    // Already handled by the early return. The case is named because the switch has no default,
    // which lets a compiler warn about a value that was forgotten.
    case Reach::Lines:
      break;
  }
  std::string text = section("# Orchestration", body);
  // section() ended the text with one newline, so this one makes a blank line. last goes in as it
  // stands, with nothing after it, so it must bring the final newline that joined() counts on.
  if (!o.last.empty()) text += "\n" + std::string(o.last);
  return text;
}

// no_other is read for Brief alone; Lines and Full forbid other browsers whatever the flag says.
std::string browser(Detail detail, bool no_other) {
  // Stops without a period so that the endings can differ: Brief closes it with a period, with or
  // without the ban after it, and Full goes on with a semicolon. Lines doesn't use it, since it
  // puts one sentence on a line.
  const std::string own = std::string(kOwnBrowser) + ". Use " + std::string(kBrowserVerb) +
                          " to open a page, read it (`snapshot`, `text`), act on it (`click`, "
                          "`type`, `press`) and screenshot it";
  // Full breaks out to the return below the switch, so that text is also what a value without a
  // case would get. videos(), secrets(), issues() and feature_requests() are built the same way.
  switch (detail) {
    case Detail::Brief:
      if (no_other)
        return section("# Browser", own +
                                        ". Never use a headless browser, a browser MCP or a "
                                        "browser tool of your own.");
      return section("# Browser", own + ".");
    case Detail::Lines:
      return section(
          "# Browser",
          std::string(kOwnBrowser) + ", driven with " + std::string(kBrowserVerb) +
              ".\nOpen a page, read it with `snapshot` and `text`, act on it with `click`, `type` "
              "and `press`, and take screenshots.\nUse it for development servers, deployed "
              "pages and documentation.\nNever use another headless browser, browser tool "
              "server or browser command-line tool.");
    case Detail::Full:
      break;
  }
  return section("# Browser",
                 own +
                     "; the `nolm` skill lists every verb. Reach for it to look at a dev server, "
                     "a deployed page or a docs site; never for a headless browser, a browser "
                     "MCP or a browser CLI of your own.");
}

// The wordings name their recorders separately, and not the same ones: Brief covers Windows and
// gives `ffmpeg` for Linux, while Lines and Full tell Wayland from X11 and leave Windows out. A
// change of recorder has to be made in each text.
std::string videos(Detail detail) {
  switch (detail) {
    case Detail::Brief:
      return section("# Videos",
                     std::string(kVideoPlays) + " Stop a browser recording with " +
                         std::string(kRecordStop) + "; add any other video with " +
                         std::string(kVideoAdd) +
                         ". Record the screen with `ffmpeg` and x11grab on Linux, the built-in "
                         "screen recorder on macOS, and the Xbox Game Bar on Windows.");
    case Detail::Lines:
      // Both commands print a path, and it is that path in the reply that shows the video, so the
      // wording asks for it after each command.
      return section(
          "# Videos",
          "Every video must play in the chat.\nFor a browser recording, put the path that " +
              std::string(kRecordStop) + " prints into your reply.\nFor any other video, run " +
              std::string(kVideoAdd) +
              " and put the path it prints into your reply; copy a video made elsewhere to this "
              "machine first.\nRecord UI work, or work on another machine, when a test confirms "
              "it.\nRecord the screen with `screencapture` on macOS, `wf-recorder` under Wayland "
              "(`gpu-screen-recorder` with a GPU) and `ffmpeg` with x11grab under X11.\nInstall a "
              "missing recorder, and tell the user when that needs their permission.");
    case Detail::Full:
      break;
  }
  return section(
      "# Videos",
      std::string(kVideoPlays) + " For a browser recording, put the path " +
          std::string(kRecordStop) +
          " prints in your reply. For any other video, such as a screen recording, run " +
          std::string(kVideoAdd) +
          " and put the path it prints in your reply. It runs on the machine serving this "
          "session, so copy a video made on another machine here first.\n\nWhen a test confirms "
          "UI work or work on another machine, record it and show it this way, so the user can "
          "watch it pass.\n\nTo record the screen: on macOS use `screencapture -v`; on "
          "Linux/Wayland use `gpu-screen-recorder` when the machine has a GPU, else "
          "`wf-recorder`; on X11 use `ffmpeg -f x11grab`. If the one you need is missing, install "
          "it, and tell the user when that needs their permission (e.g. sudo).");
}

// The wordings keep one order: look for a saved secret, request it by name, then read the value
// from the file that the answer names. All three end with kSecretNever. saved_earlier is read for
// Full alone.
std::string secrets(Detail detail, bool saved_earlier) {
  switch (detail) {
    case Detail::Brief:
      return section("# Secrets", "When a task needs a secret, first run " +
                                      std::string(kSecretLs) + ". Ask for a missing one with " +
                                      std::string(kSecretRequest) +
                                      "; the answer arrives as a message naming a file that "
                                      "holds the value. " +
                                      std::string(kSecretNever));
    case Detail::Lines:
      return section(
          "# Secrets",
          "For a token, key or password, first look for a saved one with " +
              std::string(kSecretLs) + " and ask for it by that name.\nAsk with " +
              std::string(kSecretRequest) + " (add " + std::string(kUrlFlag) +
              " where it helps); it puts a private card in the chat and returns at once. Then "
              "end the turn and say so.\nThe answer names a file that holds the value: read it "
              "inside the command that needs it.\nA bot's task on another machine asks the same "
              "way. Withdraw a request you no longer need with " +
              std::string(kSecretCancel) + ".\n" + std::string(kSecretNever));
    case Detail::Full:
      break;
  }
  return section(
      "# Secrets",
      "When you need a token, API key or password from the user, first run " +
          std::string(kSecretLs) +
          " and, if one saved there fits, ask for it by that name. Ask with " +
          std::string(kSecretRequest) + ", plus " + std::string(kUrlFlag) +
          " where they make one. It puts a private card in this chat and returns at once: end your "
          "turn and say you're waiting on it. Their answer comes as a message naming a file that "
          "holds the value; use it inside the command, like `NAME=\"$(cat <file>)\" <command>`. " +
          (saved_earlier ? "Ask the same way for one saved earlier: the user hands it over in one "
                           "click, or, where they let agents use it without asking, the command "
                           "prints the file at once. "
                         : "") +
          "A bot's task on another machine asks the same way: its bot's machine keeps the "
          "secrets, and the card shows in the bot's chat. If you no longer need a secret you "
          "asked for, take its card back with " +
          std::string(kSecretCancel) + " rather than leaving it for the user to decline. " +
          std::string(kSecretNever));
}

// names_session is read for Full alone. Lines says that the link goes to this session whatever the
// flag is, and Brief doesn't mention it.
std::string issues(Detail detail, bool names_session) {
  switch (detail) {
    case Detail::Brief:
      // The last three pieces make one sentence: "If `nolm` answers that `<SESSION_ID>` is
      // required, run `nolm update` and retry." Full puts "it is out of date:" between the comma
      // and the command.
      return section("# Issues", "Link a Linear issue you work on with " + std::string(kIssueLink) +
                                     ". " + std::string(kSessionIdRequired) + " " +
                                     std::string(kUpdateRetry));
    case Detail::Lines:
      // Types out its own form of the session id message, so a change to kSessionIdRequired has to
      // be repeated here.
      return section("# Issues",
                     "When this session creates or works on a Linear issue, link it with " +
                         std::string(kIssueLink) +
                         "; it links to this session.\nIf `nolm` answers that a session id is "
                         "required, " +
                         std::string(kUpdateRetry));
    case Detail::Full:
      break;
  }
  // The optional sentence starts with its own space and the next one gets a separate space, so
  // there is a single space between sentences with or without it.
  return section(
      "# Issues",
      "When this session creates a Linear issue, or works on one, link it: " +
          std::string(kIssueLink) + "." +
          (names_session ? " It links to this session; there is no need to name one." : "") + " " +
          std::string(kSessionIdRequired) + " it is out of date: " + std::string(kUpdateRetry));
}

// The wordings share one path: offer first, file with `gh` on a yes, and fall back to a link when
// `gh` or a login is missing. kNolmOnly closes all three, which keeps the offer away from the
// user's own project.
std::string feature_requests(Detail detail) {
  switch (detail) {
    case Detail::Brief:
      return section("# Feature requests",
                     std::string(kAsksNolm) +
                         "cannot do, offer a feature request. On yes, file it with `" +
                         std::string(kGhCreate) + "`, or give the user a prefilled link to " +
                         std::string(kNewIssueUrl) + " when `gh` or a login is missing. " +
                         std::string(kNolmOnly));
    case Detail::Lines:
      return section("# Feature requests",
                     std::string(kAsksNolm) +
                         "cannot do, say so and offer to file a feature request.\nOn yes, run `" +
                         std::string(kGhCreate) +
                         "` with a short title and a few lines of body.\nWithout `gh` or a login, "
                         "give the link " +
                         std::string(kNewIssueUrl) + " with the title and body URL-encoded.\n" +
                         std::string(kNolmOnly));
    case Detail::Full:
      break;
  }
  // The opening backtick stands before kGhCreate and the closing one after `--body`, so the flags
  // are quoted as part of the command. The link is built the same way, with its query inside the
  // quotes.
  return section("# Feature requests",
                 std::string(kAsksNolm) +
                     "can't do, say so and ask whether to file a feature request. On yes, run `" +
                     std::string(kGhCreate) +
                     " --title \"…\" --body \"…\"`. Without `gh` or a login, give the link `" +
                     std::string(kNewIssueUrl) +
                     "?title=…&body=…` instead, both URL-encoded. A short title; a few lines on "
                     "what they want "
                     "and why. " +
                     std::string(kNolmOnly));
}

}  // namespace nolm::harness::sections
