/*
 * Declares the commands that act on one session and runs them. declare_session_changes registers a
 * declare function per command; that function adds its options to a CLI::App and returns a Runner,
 * which reads the parsed values later and calls the matching run function. A run function sends
 * one request, waits for the typed answer and words it as a message through err. Failures travel
 * back as the Result's error, so nothing is reported as done unless an answer arrived. The nine
 * changes share one path, build_change and run_session_change, while the model, the cards and the
 * reaction have their own.
 */
#include "cli/manage.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "base/unicode.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The request to send, paired with the words that open the message once it is answered.
struct Built {
  p::Request request;
  std::string verb;
};

// Reads only the fields of ChangeArgs that belong to the given change; the others keep their
// defaults and are ignored. Each verb must read well straight before a title or an id, as
// run_session_change appends one.
Built build_change(const ChangeArgs& a) {
  const std::string& id = a.session_id;
  switch (a.change) {
    case Change::Rename:
      return {p::RenameSession{id, a.title}, "Renamed it"};
    case Change::Stop:
      return {p::StopSession{{id}}, "Stopped"};
    case Change::Settle:
      // The colon is part of the verb: with the title Fix login the message becomes: Settled,
      // worktree deleted: "Fix login".
      return {p::SettleSession{id, true, a.delete_worktree},
              a.delete_worktree ? "Settled, worktree deleted:" : "Settled"};
    case Change::Unsettle:
      return {p::SettleSession{id, false, false}, "Unsettled"};
    case Change::SetAside:
      return {p::SetAside{id, true}, "Set aside"};
    case Change::UnsetAside:
      return {p::SetAside{id, false}, "Brought back"};
    case Change::Detach:
      return {p::DetachSession{{id}}, "Detached"};
    case Change::Attach:
      return {p::AttachSession{id, a.bot}, "Attached"};
    case Change::Need:
      // Sent as typed; only the verb reads it trimmed.
      return {p::SetNeed{id, a.need}, trim_white_space(a.need).empty() ? "Cleared the need line on"
                                                                       : "Set the need line on"};
  }
  // Reached only by a Change value outside the nine enumerators, as every case above returns.
  return {p::StopSession{{id}}, "Stopped"};
}

}  // namespace

// One request serves both asking and switching: with neither model nor effort set it changes
// nothing here and the answer just tells what the session runs on.
Result<void> run_session_model(const ModelArgs& args) {
  // Tests whether the values are present, not what they hold, so a present but empty string counts
  // as switching.
  const bool switching = args.model || args.effort;
  auto answer = TRY(expect_answer<p::response::Model>(
      send_request(p::SetModel{args.session_id, args.model, args.effort})));
  std::string line = in_quotes(answer.session.title) + machine_suffix(answer.session);
  // Asking comes first, so that answer.changed matters only when a switch was requested.
  if (!switching) {
    line += " runs on ";
  } else if (answer.changed) {
    line += " moves to ";
  } else {
    line += " is already set to ";
  }
  line += answer.model;
  if (answer.effort) line += " at " + *answer.effort + " effort";
  // The condition covers both tests before the ?, so the next turn is mentioned only for a real
  // move. A switch to opus at high effort gives: "Fix login" moves to opus at high effort from its
  // next turn. If it was set already, the line ends after "effort".
  line += switching && answer.changed ? " from its next turn.\n" : ".\n";
  err(line);
  return {};
}

Result<void> run_session_change(const ChangeArgs& args) {
  Built built = build_change(args);
  // Only the request is moved out of built; its verb is still needed for the message below.
  auto answer = TRY(expect_answer<p::response::Session>(send_request(std::move(built.request))));
  const p::SessionSummary& session = answer.session;
  // A held change has not reached the session's machine yet. The message then names the session by
  // id and says the change lands later; without a machine name it falls back to "its machine".
  if (session.held) {
    err(built.verb + " " + session.session_id + ". " +
        (session.machine ? *session.machine : std::string("its machine")) +
        " is not reachable, so it lands there once it is.\n");
  } else {
    err(built.verb + " " + in_quotes(session.title) + ".\n");
  }
  return {};
}

// Two sessions are involved: the caller, whose chat gets the card, and the task the card is about.
// The caller comes from default_session and cannot be passed in, so outside a session this fails
// before anything is sent.
Result<void> run_merge_card(const std::string& task_session_id) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  auto card = TRY(
      expect_answer<p::response::MergeCard>(send_request(p::MergeCard{*caller, task_session_id})));
  err("Posted a merge card for #" + std::to_string(card.number) + " " + in_quotes(card.title) +
      ": " + card.url + "\n");
  return {};
}

// Passes the numbers on in the order given, then lists the issues as the answer words them, one
// indented line for each.
Result<void> run_issue_card(const std::string& repo, const std::vector<uint64_t>& numbers) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  auto card = TRY(expect_answer<p::response::IssueCard>(
      send_request(p::IssueCard{*caller, repo, numbers, std::nullopt})));
  std::string lines = "Posted an issue card:\n";
  for (const auto& issue : card.issues) lines += "  " + issue + "\n";
  err(lines);
  return {};
}

// The message shows the emoji from the answer rather than the argument, which may have been typed
// as a word such as "done".
Result<void> run_react(const std::string& emoji) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a bot's chat: the reaction goes on its user's message."));
  }
  auto reacted = TRY(expect_answer<p::response::Reacted>(send_request(p::React{*caller, emoji})));
  err("Reacted " + reacted.emoji +
      " to the user's message. End your turn without writing anything.\n");
  return {};
}

namespace {

constexpr std::string_view kSessionHelp = "The session, as printed by `nolm session ls`";
constexpr std::string_view kTaskHelp = "The task, as printed by `nolm session ls`";

// The required session argument that these commands share; callers about a task pass kTaskHelp
// instead of the default text.
CLI::Option* session_id(CLI::App& app, std::string_view help = kSessionHelp) {
  return option(app, "session_id", help)->type_name("SESSION_ID")->required();
}

// The session subcommands that answer with the session after the change.
template <Change change>
Runner declare_change(CLI::App& app) {
  // Known at compile time, since each Change gets its own instance of this function. Attach and
  // need speak of a task, the rest of a session.
  constexpr bool task = change == Change::Attach || change == Change::Need;
  CLI::Option* id = session_id(app, task ? kTaskHelp : kSessionHelp);
  // Stays null for stop, unsettle, set-aside, unset-aside and detach, which take nothing but the
  // id. The runner below may touch it only for the four changes that set it in this switch; a new
  // change with an argument needs a line in both places.
  CLI::Option* more = nullptr;
  switch (change) {
    case Change::Rename:
      more = option(app, "title", "")->type_name("TITLE")->required();
      break;
    case Change::Settle:
      more = flag(app, "--delete-worktree",
                  "Delete its worktree and branch too, whatever they hold — uncommitted and "
                  "unpushed work included. Without it the worktree stays");
      break;
    case Change::Attach:
      more = option(app, "--bot", "The bot, by name or id, as `nolm bot ls` prints it")
                 ->type_name("BOT")
                 ->required();
      break;
    case Change::Need:
      more = option(app, "need",
                    "What it needs, imperative and short: \"Pick: keep or drop the rename "
                    "button\"")
                 ->type_name("NEED");
      break;
    default:
      break;
  }
  // Captures the option pointers by value, because these locals are gone when the runner is
  // called. The options belong to the app, so it has to outlive the runner, and their values are
  // there only after parsing.
  return [=] {
    ChangeArgs args{.change = change, .session_id = id->as<std::string>()};
    if (change == Change::Rename) args.title = more->as<std::string>();
    if (change == Change::Settle) args.delete_worktree = more->count() > 0;
    if (change == Change::Attach) args.bot = more->as<std::string>();
    // The text is not required: leaving it out sends an empty need, which clears the line.
    if (change == Change::Need) args.need = value_of(more).value_or("");
    return run_session_change(args);
  };
}

// Neither option is required, and value_of keeps a missing one apart from a given one. That
// difference is what run_session_model uses to tell asking from switching.
Runner declare_model(CLI::App& app) {
  CLI::Option* id = session_id(app);
  CLI::Option* model =
      option(app, "model",
             "A model alias, like fable, opus or sonnet on claude_code. Another agent's model "
             "moves the session to that agent. Without it the model stays and only --effort "
             "moves")
          ->type_name("MODEL");
  CLI::Option* effort =
      option(app, "--effort",
             "low, medium, high, xhigh, max or ultra, where the model has it. Without it the "
             "session keeps its level if the new model has it, else takes the model's own")
          ->type_name("EFFORT");
  return [=] {
    return run_session_model({id->as<std::string>(), value_of(model), value_of(effort)});
  };
}

Runner declare_merge_card(CLI::App& app) {
  CLI::Option* id = session_id(app);
  return [=] { return run_merge_card(id->as<std::string>()); };
}

Runner declare_issue_card(CLI::App& app) {
  CLI::Option* repo =
      option(app, "repo", "The repository, as owner/name")->type_name("REPO")->required();
  // A CLI11 validator returns an empty string to accept a word and the error text to refuse it, so
  // a bad number stops the command during parsing.
  CLI::Validator number(
      [](std::string& word) {
        auto parsed = parse_issue_number(word);
        return parsed ? std::string() : parsed.error();
      },
      "");
  // An upper bound of -1 means no limit in CLI11, so one or more numbers are taken.
  CLI::Option* numbers =
      option(app, "numbers", "Issue numbers, in the order to list them: 12 15 #18")
          ->type_name("NUMBERS")
          ->required()
          ->expected(1, -1)
          ->allow_extra_args()
          ->check(number);
  return [=] {
    // The results are dereferenced unchecked because the validator has already put the same words
    // through the same parser. Dropping that check would make this loop unsound for bad input.
    std::vector<uint64_t> parsed;
    for (const auto& word : numbers->as<std::vector<std::string>>())
      parsed.push_back(*parse_issue_number(word));
    return run_issue_card(repo->as<std::string>(), parsed);
  };
}

Runner declare_react(CLI::App& app) {
  CLI::Option* emoji =
      option(app, "emoji",
             "👀 ✅ 🎉 👍 👎 ❤️ 😂 😢, or its word: seen, done, celebrate, "
             "like, dislike, love, laugh, sad")
          ->type_name("EMOJI")
          ->required();
  return [=] { return run_react(emoji->as<std::string>()); };
}

}  // namespace

// Adds only commands below "session", not the "session" entry itself. The changes name a
// declare_change instance, whose template argument has to match the path, as it alone decides
// which request is sent.
void declare_session_changes(Commands& commands) {
  commands.add({.path = "session rename",
                .about = "Rename a session. Its title stays yours: no generated one replaces it",
                .declare = declare_change<Change::Rename>});
  commands.add({.path = "session model",
                .about = "Switch a session's model or effort, like its composer's model picker. "
                         "Takes effect from its next turn, without stopping one that is running. "
                         "Without a model or --effort, prints what it runs on",
                .declare = declare_model});
  commands.add({.path = "session stop",
                .about = "Stop the turn a session is running, like its Stop button",
                .declare = declare_change<Change::Stop>});
  commands.add({.path = "session settle",
                .about = "Settle a finished session: it stops, and leaves the active list",
                .declare = declare_change<Change::Settle>});
  commands.add({.path = "session unsettle",
                .about = "Bring a settled session back to the active list",
                .declare = declare_change<Change::Unsettle>});
  commands.add({.path = "session set-aside",
                .about = "Sink a session to the bottom of the sidebar: started, not wanted now",
                .declare = declare_change<Change::SetAside>});
  commands.add({.path = "session unset-aside",
                .about = "Take a session out of set-aside",
                .declare = declare_change<Change::UnsetAside>});
  commands.add({.path = "session detach",
                .about = "Take a task out of the session that started it, like the sidebar's "
                         "Detach from parent: it stands on its own in the sidebar, shown even if "
                         "it ran hidden, and reports back to nobody. `attach` hands it to a bot",
                .declare = declare_change<Change::Detach>});
  commands.add({.path = "session attach",
                .about = "Hand a task to a bot, like the sidebar's Attach to bot: it leaves the "
                         "sidebar for the bot's Tasks, the bot is told where it stands, and its "
                         "reports go to the bot after every turn. Detach undoes it",
                .declare = declare_change<Change::Attach>});
  commands.add({.path = "session merge-card",
                .about = "Post a card in this session's chat for a task's open pull request, so "
                         "the user can merge it from the chat",
                .declare = declare_merge_card});
  commands.add({.path = "session issue-card",
                .about = "Post a card in this session's chat showing GitHub issues, one or "
                         "several. The user opens each in Nolm, or presses Work on it, which "
                         "tells you to start on that issue",
                .declare = declare_issue_card});
  commands.add({.path = "session need",
                .about = "Say in one line what a stalled task needs from the user, for the "
                         "\"Waiting on you\" card in this bot's chat. Cleared when the task "
                         "moves; no text clears it now",
                .declare = declare_change<Change::Need>});
  commands.add({.path = "session react",
                .about =
                    "React to the user's newest message in this bot's chat instead of "
                    "replying: 👍 got it, 👀 looking into it, ✅ done, 🎉 celebrate, ❤️ "
                    "thanks, 😂 funny, 😢 sorry to hear. End the turn with no text after it",
                .declare = declare_react});
}

}  // namespace nolm::cli
