#include "cli/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "cli/assistants.h"
#include "cli/bots.h"
#include "cli/browser.h"
#include "cli/completion.h"
#include "cli/drafts.h"
#include "cli/install.h"
#include "cli/issues.h"
#include "cli/machines.h"
#include "cli/manage.h"
#include "cli/media.h"
#include "cli/org_link.h"
#include "cli/output.h"
#include "cli/pair.h"
#include "cli/secrets.h"
#include "cli/server.h"
#include "cli/sessions.h"
#include "cli/shares.h"
#include "cli/skill.h"
#include "cli/transcription.h"
#include "cli/update.h"
#include "cli/values.h"
#include "cli/wire.h"

namespace nolm::cli {

namespace {

constexpr std::string_view kAbout = "Run and manage Nolm sessions.";
constexpr std::string_view kLongAbout =
    "Run and manage Nolm sessions.\n\nNolm runs coding agents in parallel, one session per piece "
    "of work. This creates those sessions from the command line, so an agent in one session can "
    "fan work out into several.\n\nRequires Nolm to be running: the app, or the server that "
    "`nolm server start` runs in the background.";
constexpr std::string_view kMachineHelp =
    "Run this on another machine, as `nolm machine ls` names it. `session ls` also takes `all`. A "
    "session id finds its machine on its own";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kOrgSite = "https://nolm.dev";

struct Entry {
  std::string_view path;
  bool hidden;
  std::string_view about;
};

// Declaration order is help order.
constexpr Entry kTree[] = {
    {"session", false, "Start, list and message sessions, and settle or rename them"},
    {"session new", false, "Start a new session working on a prompt"},
    {"session ls", false, "List sessions"},
    {"session send", false, "Send a message into a session that already exists"},
    {"session rename", false,
     "Rename a session. Its title stays yours: no generated one replaces it"},
    {"session model", false,
     "Switch a session's model or effort, like its composer's model picker. Takes effect from its "
     "next turn, without stopping one that is running. Without a model or --effort, prints what it "
     "runs on"},
    {"session stop", false, "Stop the turn a session is running, like its Stop button"},
    {"session settle", false, "Settle a finished session: it stops, and leaves the active list"},
    {"session unsettle", false, "Bring a settled session back to the active list"},
    {"session set-aside", false,
     "Sink a session to the bottom of the sidebar: started, not wanted now"},
    {"session unset-aside", false, "Take a session out of set-aside"},
    {"session detach", false,
     "Take a task out of the session that started it, like the sidebar's Detach from parent: it "
     "stands on its own in the sidebar, shown even if it ran hidden, and reports back to nobody. "
     "`attach` hands it to a bot"},
    {"session attach", false,
     "Hand a task to a bot, like the sidebar's Attach to bot: it leaves the sidebar for the bot's "
     "Tasks, the bot is told where it stands, and its reports go to the bot after every turn. "
     "Detach undoes it"},
    {"session merge-card", false,
     "Post a card in this session's chat for a task's open pull request, so the user can merge it "
     "from the chat"},
    {"session issue-card", false,
     "Post a card in this session's chat showing GitHub issues, one or several. The user opens "
     "each in Nolm, or presses Work on it, which tells you to start on that issue"},
    {"session need", false,
     "Say in one line what a stalled task needs from the user, for the \"Waiting on you\" card in "
     "this bot's chat. Cleared when the task moves; no text clears it now"},
    {"session react", false,
     "React to the user's newest message in this bot's chat instead of replying: 👍 got it, 👀 "
     "looking into it, ✅ done, 🎉 celebrate, ❤️ thanks, 😂 funny, 😢 sorry to hear. "
     "End "
     "the "
     "turn "
     "with no text after it"},
    {"issue", false, "Tag a session with the issue its work is against"},
    {"issue link", false, "Tag a session with one or more issues"},
    {"issue unlink", false, "Remove issues from a session. The issues themselves are untouched"},
    {"draft", false, "Save tasks for later, list them, and start or remove them"},
    {"draft new", false, "Save a task for the user to start later. Nothing runs until it starts"},
    {"draft ls", false, "List saved drafts"},
    {"draft rm", false, "Delete a draft"},
    {"draft start", false, "Start a draft as a session. It leaves the draft list"},
    {"bot", false, "Make, list, message, rename and delete bots"},
    {"bot new", false, "Make a bot: one long-lived chat with instructions and memory of its own"},
    {"bot ls", false,
     "List bots: each one's chat, role, whether it is working, and its open tasks"},
    {"bot send", false,
     "Message a bot. It lands in the bot's chat; with --ask its answer comes back to you"},
    {"bot rename", false, "Rename a bot"},
    {"bot rm", false, "Delete a bot: its chat is settled and its folder deleted"},
    {"bot routine", false,
     "Scheduled checks a bot runs on itself, which the user can see and stop"},
    {"bot routine add", false,
     "Make a routine: a prompt Nolm sends this bot on a schedule. The user sees it under Routines "
     "in the bot's More tab and can turn it off or delete it"},
    {"bot routine ls", false, "List this bot's routines, with next run and last result"},
    {"bot routine pause", false, "Stop a routine running until it is resumed"},
    {"bot routine resume", false, "Start a paused routine again, counting from now"},
    {"bot routine rm", false, "Delete a routine"},
    {"bot routine run", false, "Run a routine on the next tick, whatever its schedule, to try it"},
    {"bot library", false,
     "What a bot files in its Library, which the user opens from its side panel"},
    {"bot library add", false,
     "File something the user will come back to in this bot's Library: a link, such as a "
     "dashboard or a page you host, or a file anywhere on this machine, such as a report, an image "
     "or a video. Documents, images and videos you put in your docs/ folder are listed there on "
     "their own"},
    {"bot library ls", false, "List this bot's Library: its docs and what was filed"},
    {"bot library rm", false,
     "Take a filed link or file out of the Library, by id, URL or path. The file itself is left "
     "alone"},
    {"secret", false, "Ask the user for a token or password privately, and find saved ones"},
    {"secret request", false,
     "Ask the user for a secret through a masked card in this chat, never in chat itself. Returns "
     "at once: end your turn, and the answer reaches you as a message naming the file the value "
     "was saved to"},
    {"secret cancel", false,
     "Take back this chat's open card for NAME once you no longer need it, as when you found "
     "another way in. The card closes everywhere and no answer comes. Only this session's own "
     "cards"},
    {"secret path", false,
     "Print the path of a saved secret agents may use without asking. Any other saved one is "
     "asked for with `request`, which offers it in one click"},
    {"secret ls", false, "List the secrets saved on this machine, by name"},
    {"browser", false, "Drive this session's browser: open pages, read them, click and type"},
    {"video", false, "Put a video where this session's chat plays it"},
    {"video add", false,
     "File a video on this machine for the chat, converting it to MP4 if it needs it, and print "
     "the path to put in your reply"},
    {"image", false, "Put a screenshot where this session's chat shows it"},
    {"image add", false,
     "File a PNG or JPEG on this machine for the chat, and print the path to put in your reply"},
    {"share", false,
     "Publish one of this session's dev servers as a public link, list the live ones, or stop "
     "one"},
    {"share start", false, "Publish a dev server and print its public link"},
    {"share stop", false, "Take a link down"},
    {"share ls", false, "List live links: this project's, or every one with --all"},
    {"upload", true,
     "Upload screenshots or recordings for a Nolm pull request and print a markdown line for "
     "each. For Nolm contributors only. Signs in with `gh auth token` or GITHUB_TOKEN"},
    {"transcription", false,
     "The speech-to-text models on this machine's server: list, download, use, delete. Phones "
     "and desktops dictating here use the one in use"},
    {"transcription ls", false, "List the models: which are downloaded, and which one is in use"},
    {"transcription download", false,
     "Download a model, showing its progress. The download runs on the server, so stopping this "
     "command leaves it going; `cancel` calls it off. The first model downloaded is put in use"},
    {"transcription cancel", false, "Call off a running download"},
    {"transcription use", false, "Put a downloaded model in use"},
    {"transcription rm", false, "Delete a downloaded model"},
    {"machine", false, "The machines this one reaches: add, list, rename, connect, remove"},
    {"machine add", false,
     "Add a machine this one can reach. It connects before it is saved, and its name must be one "
     "no other machine has"},
    {"machine ls", false, "List the machines this one reaches and whether each answers"},
    {"machine rm", false,
     "Take a machine off the list, and its token with it. Its agents keep running there"},
    {"machine rename", false, "Rename a machine. An empty name puts back its host"},
    {"machine connect", false,
     "Connect to a machine, or try again now on one that failed. Waits for the attempt and says "
     "how it went"},
    {"machine disconnect", false,
     "Stop connecting to a machine. It stays on the list with its token, and its agents keep "
     "running there"},
    {"machine share", false,
     "Let whoever holds this machine's token — your phone, another Mac — reach every machine on "
     "its list through it, with no pairing of their own. Off until turned on"},
    {"server", false, "This machine's Nolm server: install, start, stop, run in the foreground"},
    {"server install", false,
     "Install what this machine is missing to run Nolm, then start the server in the background"},
    {"server start", false,
     "Run the server in the background, surviving logout and reboot. On a Mac, only where the "
     "Nolm app is not installed"},
    {"server run", false,
     "Run the server in this terminal. On a Mac, only where the Nolm app is not installed"},
    {"server stop", false, "Stop the server and remove it from the background"},
    {"server status", false, "Show whether the server is running, and its tunnel address"},
    {"server tunnel", false,
     "Keep a public address in front of the server, the same one across restarts, or take it "
     "down"},
    {"server pair", false, "Show a QR code the Nolm iPhone app scans to add this server"},
    {"server assistant", true,
     "Connect Grok, Claude or ChatGPT to this server over MCP, list the ones connected, or sign "
     "one out"},
    {"server assistant add", false,
     "Print the MCP URL to add as a custom connector, and a one-time code its sign-in asks for. "
     "Turns on the public address if it is off"},
    {"server assistant ls", false, "List the assistants signed in to this server"},
    {"server assistant revoke", false, "Sign an assistant out, by the id `ls` shows"},
    {"login", false, ""},  // its about names the organisation site, below
    {"logout", false, "Unlink this machine's Nolm server from its org"},
    {"update", false, "Upgrade this binary to the newest release"},
    {"skill", false, "Manage the skill that documents this CLI"},
    {"skill install", false,
     "Write the skill to ~/.claude/skills/nolm/, ~/.codex/skills/nolm/ and ~/.agents/skills/nolm/, "
     "where Claude Code, Codex and pi find it"},
    {"completion", false,
     "Print a completion script for a shell: bash, zsh, fish, elvish or powershell"},
    {"new", true, ""},
    {"ls", true, ""},
    {"send", true, ""},
    {"setup", true, ""},
    {"serve", true, ""},
    {"service", true, ""},
    {"service start", false, "Run the server in the background, surviving logout and reboot"},
    {"service status", false, "Show whether the server is running, and its tunnel address"},
    {"service uninstall", false, "Stop the server and remove it from the background"},
    {"service tunnel", false,
     "Keep a public address in front of the server, the same one across restarts, or take it "
     "down"},
    {"tunnel", true, ""},
};

// The kinds that --machine may send to another machine.
const std::set<std::string_view> kMachineKinds = {"session", "issue", "draft", "browser",
                                                  "share",   "new",   "ls",    "send"};

std::string parent_of(std::string_view path) {
  auto space = path.rfind(' ');
  return space == std::string_view::npos ? std::string() : std::string(path.substr(0, space));
}

std::string last_word(std::string_view path) {
  auto space = path.rfind(' ');
  return std::string(space == std::string_view::npos ? path : path.substr(space + 1));
}

CLI::Option* option(CLI::App* app, const char* name, std::string_view help) {
  return app->add_option(name)->description(std::string(help));
}

CLI::Option* flag(CLI::App* app, const char* name, std::string_view help) {
  return app->add_flag(name)->description(std::string(help));
}

std::optional<std::string> value_of(CLI::Option* option) {
  if (option->count() == 0) return std::nullopt;
  return option->as<std::string>();
}

std::optional<std::filesystem::path> path_of(CLI::Option* option) {
  if (option->count() == 0) return std::nullopt;
  return std::filesystem::path(option->as<std::string>());
}

// How a parsed command line of a command runs.
using Runner = std::function<Result<void>()>;

constexpr std::string_view kSessionHelp = "The session, as printed by `nolm session ls`";
constexpr std::string_view kTaskHelp = "The task, as printed by `nolm session ls`";

CLI::Option* session_id(CLI::App* app, std::string_view help = kSessionHelp) {
  return option(app, "session_id", help)->type_name("SESSION_ID")->required();
}

// The session subcommands that answer with the session after the change.
constexpr std::pair<std::string_view, Change> kChanges[] = {
    {"session rename", Change::Rename},      {"session stop", Change::Stop},
    {"session settle", Change::Settle},      {"session unsettle", Change::Unsettle},
    {"session set-aside", Change::SetAside}, {"session unset-aside", Change::UnsetAside},
    {"session detach", Change::Detach},      {"session attach", Change::Attach},
    {"session need", Change::Need},
};

Runner declare_change(CLI::App* app, Change change) {
  const bool task = change == Change::Attach || change == Change::Need;
  CLI::Option* id = session_id(app, task ? kTaskHelp : kSessionHelp);
  CLI::Option* more = nullptr;
  switch (change) {
    case Change::Rename:
      more = option(app, "title", "The new title")->type_name("TITLE")->required();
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
  return [=] {
    ChangeArgs args{.change = change, .session_id = id->as<std::string>()};
    if (change == Change::Rename) args.title = more->as<std::string>();
    if (change == Change::Settle) args.delete_worktree = more->count() > 0;
    if (change == Change::Attach) args.bot = more->as<std::string>();
    if (change == Change::Need) args.need = value_of(more).value_or("");
    return run_session_change(args);
  };
}

Result<void> run_completion(const std::string& shell);

// The one MODEL argument of the transcription commands.
struct ModelArg {
  CLI::Option* model;
  static ModelArg declare(CLI::App* app) {
    return {option(app, "model", "A model id, as `nolm transcription ls` lists it")
                ->type_name("MODEL")
                ->required()};
  }
  std::string value() const { return model->as<std::string>(); }
};

constexpr std::string_view kMachineNameHelp = "The machine's name";

constexpr std::string_view kMachineAddExamples =
    "Examples:\n"
    "  nolm machine add vps root@203.0.113.7\n"
    "  nolm machine add vps ssh -p 2222 root@203.0.113.7\n"
    "  nolm machine add vps my-ssh-alias\n"
    "  cat serve-token | nolm machine add vps ws://127.0.0.1:7317\n"
    "  nolm machine add mac wss://relay.nolm.dev/m/7f3a9c --token-file token\n";

// Machines, secrets, the organisation link, speech models, the skill and
// completions.
Runner declare_machines_and_more(CLI::App* app, std::string_view path) {
  if (path == "machine add") {
    CLI::Option* token_file =
        option(app, "--token-file",
               "For a ws:// address, a file holding the machine's token. Without it the token is "
               "read from stdin. There is no flag taking the token itself: one typed there lands "
               "in shell history and in `ps`")
            ->type_name("TOKEN_FILE");
    CLI::Option* name = option(app, "name", "What to call it, as `--machine` names it")
                            ->type_name("NAME")
                            ->required();
    CLI::Option* address =
        option(app, "address",
               "The line you log in with (`user@host`, `ssh -p 2222 user@host`, an alias from "
               "~/.ssh/config), or a ws:// or wss:// address — a Mac's is its Remote access "
               "address")
            ->type_name("ADDRESS")
            ->required()
            ->expected(1, -1)
            ->allow_extra_args();
    app->footer(std::string(kMachineAddExamples));
    return [=] {
      return run_machine_add(
          {path_of(token_file), name->as<std::string>(), address->as<std::vector<std::string>>()});
    };
  }
  if (path == "machine ls") {
    CLI::Option* json = flag(app, "--json", "One JSON array, for reading with a program");
    return [=] { return run_machine_ls(json->count() > 0); };
  }
  if (path == "machine rm" || path == "machine connect" || path == "machine disconnect") {
    CLI::Option* name = option(app, "name", kMachineNameHelp)->type_name("NAME")->required();
    if (path == "machine rm") return [=] { return run_machine_rm(name->as<std::string>()); };
    const bool on = path == "machine connect";
    return [=] { return run_machine_connect(name->as<std::string>(), on); };
  }
  if (path == "machine rename") {
    CLI::Option* name = option(app, "name", kMachineNameHelp)->type_name("NAME")->required();
    CLI::Option* new_name =
        option(app, "new_name", "The name to give it")->type_name("NEW_NAME")->required();
    return [=] { return run_machine_rename(name->as<std::string>(), new_name->as<std::string>()); };
  }
  if (path == "secret request") {
    CLI::Option* name =
        option(app, "name", "What you call it, like GITHUB_TOKEN: letters, digits and _")
            ->type_name("NAME")
            ->required();
    CLI::Option* reason =
        option(app, "--reason", "Why you need it, in one sentence the user reads before pasting")
            ->type_name("REASON")
            ->required();
    CLI::Option* label =
        option(app, "--label", "The card's heading, where it should read better than the name")
            ->type_name("LABEL");
    CLI::Option* url =
        option(app, "--url", "Where the user makes or finds one, like a tokens settings page")
            ->type_name("URL");
    return [=] {
      return run_secret_request(
          {name->as<std::string>(), reason->as<std::string>(), value_of(label), value_of(url)});
    };
  }
  if (path == "secret cancel" || path == "secret path") {
    CLI::Option* name = option(app, "name", "The secret's name")->type_name("NAME")->required();
    if (path == "secret cancel") return [=] { return run_secret_cancel(name->as<std::string>()); };
    return [=] { return run_secret_path(name->as<std::string>()); };
  }
  if (path == "secret ls") {
    CLI::Option* json = flag(app, "--json", "One JSON array, for reading with a program");
    return [=] { return run_secret_ls(json->count() > 0); };
  }
  if (path == "login") return [] { return run_login(); };
  if (path == "logout") return [] { return run_logout(); };
  if (path == "transcription ls") {
    CLI::Option* json = flag(app, "--json", "One JSON array, for reading with a program");
    return [=] { return run_transcription_ls(json->count() > 0); };
  }
  using ModelRunner = Result<void> (*)(const std::string&);
  const std::pair<std::string_view, ModelRunner> model_commands[] = {
      {"transcription download", run_transcription_download},
      {"transcription cancel", run_transcription_cancel},
      {"transcription use", run_transcription_use},
      {"transcription rm", run_transcription_rm},
  };
  for (const auto& [name, run] : model_commands) {
    if (path != name) continue;
    ModelArg model = ModelArg::declare(app);
    if (path == "transcription download")
      app->footer("Example:\n  nolm transcription download parakeet-unified-en-0.6b\n");
    return [model, run] { return run(model.value()); };
  }
  if (path == "skill install") return [] { return run_skill_install(); };
  if (path == "completion") {
    CLI::Option* shell = option(app, "shell", "The shell to complete for")
                             ->type_name("SHELL")
                             ->required()
                             ->check(CLI::IsMember(kCompletionShells));
    return [=] { return run_completion(shell->as<std::string>()); };
  }
  return {};
}

// The service operations that take no arguments.
constexpr std::pair<std::string_view, ServiceOp> kServiceOps[] = {
    {"server start", ServiceOp::Start},   {"service start", ServiceOp::Start},
    {"server stop", ServiceOp::Stop},     {"service uninstall", ServiceOp::Stop},
    {"server status", ServiceOp::Status}, {"service status", ServiceOp::Status},
};

CLI::Option* on_off(CLI::App* app) {
  return option(app, "state", "on or off")
      ->type_name("STATE")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
}

constexpr std::string_view kBotNameHelp = "The bot's name or id";
constexpr std::string_view kOwnBotHelp = "The bot's name or id. The calling bot's own without it";
constexpr std::string_view kJsonHelp = "One JSON array, for reading with a program";

// The browser, pictures and recordings, shares and bots.
Runner declare_browser_media_and_bots(CLI::App* app, std::string_view path) {
  if (path == "browser") {
    CLI::Option* words = option(app, "words", "A verb and its words; the list is below")
                             ->type_name("VERB")
                             ->required()
                             ->expected(1, -1)
                             ->allow_extra_args();
    CLI::Option* session =
        option(app, "--session",
               "The session whose browser to drive. Defaults to the session running this command")
            ->type_name("SESSION");
    CLI::Option* json = flag(app, "--json", "Answer as JSON rather than text");
    CLI::Option* interactive = flag(app, "-i,--interactive", "snapshot: interactive elements only");
    CLI::Option* compact =
        flag(app, "-c,--compact", "snapshot: interactive elements and headings only");
    CLI::Option* selector =
        option(app, "-s,--selector", "snapshot: only inside this selector")->type_name("SELECTOR");
    CLI::Option* name = option(app, "--name", "find role: the accessible name")->type_name("NAME");
    CLI::Option* exact = flag(app, "--exact", "find: match the whole string, not a part of it");
    CLI::Option* url = option(app, "--url", "wait: for the URL to contain this")->type_name("URL");
    CLI::Option* text =
        option(app, "--text", "wait: for this text to be on the page")->type_name("TEXT");
    CLI::Option* load =
        option(app, "--load", "wait: for the page to finish loading")->type_name("LOAD");
    CLI::Option* full =
        flag(app, "--full", "screenshot: the whole document rather than the viewport");
    app->footer(std::string(kBrowserVerbs));
    return [=] {
      BrowserCommand command;
      for (auto& word : words->as<std::vector<std::string>>()) command.words.push_back(word);
      command.session = value_of(session);
      command.json = json->count() > 0;
      command.options = {.interactive = interactive->count() > 0,
                         .compact = compact->count() > 0,
                         .exact = exact->count() > 0,
                         .full = full->count() > 0,
                         .selector = value_of(selector),
                         .name = value_of(name),
                         .url = value_of(url),
                         .text = value_of(text),
                         .load = value_of(load)};
      return run_browser(std::move(command));
    };
  }
  if (path == "video add" || path == "image add") {
    const bool video = path == "video add";
    CLI::Option* file =
        option(app, "file",
               video ? "The video. It must be on this machine: copy one made elsewhere here first"
                     : "The screenshot. It must be on this machine: copy one made elsewhere here "
                       "first")
            ->type_name("FILE")
            ->required();
    CLI::Option* name =
        option(app, "name",
               video ? "What to call it, since the file travels by its name. Defaults to the "
                       "file's own"
                     : "What to call it. Defaults to the file's own name")
            ->type_name("NAME");
    CLI::Option* session =
        option(app, "--session",
               video ? "The session whose chat it plays in. Defaults to the session running this "
                       "command"
                     : "The session whose chat shows it. Defaults to the session running this "
                       "command")
            ->type_name("SESSION");
    return [=] {
      return add_chat_file(video ? ChatFile::Video : ChatFile::Image, file->as<std::string>(),
                           value_of(name), value_of(session));
    };
  }
  if (path == "upload") {
    CLI::Option* files =
        option(app, "files",
               "Files to upload: png, jpg, gif or webp up to 20 MB, or mp4, webm or mov up to 100 "
               "MB. Prints one markdown line per file, ready for a PR body")
            ->type_name("FILE")
            ->required()
            ->expected(1, -1)
            ->allow_extra_args();
    return [=] { return run_upload(files->as<std::vector<std::string>>()); };
  }
  if (path == "share" || path == "share start" || path == "share stop") {
    CLI::Option* port = nullptr;
    if (path == "share") {
      port = option(app, "port", "`nolm share <port>`, the spelling before `share start`")
                 ->type_name("PORT")
                 ->check(CLI::Range(0, 65535))
                 ->group("");
      app->footer(
          "Anyone with a link can open it. Only the session's own dev servers can be shared.");
    } else {
      port = option(app, "port", "The port that is shared")
                 ->type_name("PORT")
                 ->required()
                 ->check(CLI::Range(0, 65535));
    }
    // Given before the subcommand or after it.
    CLI::Option* session =
        option(app, "--session",
               "The session whose dev servers these are. Defaults to the session running this "
               "command")
            ->type_name("SESSION");
    CLI::Option* outer =
        path == "share" ? nullptr : app->get_parent()->get_option_no_throw("--session");
    const bool start = path != "share stop";
    return [=] {
      if (port->count() == 0) usage_error("name a verb: start, stop or ls");
      std::optional<std::string> named = value_of(session);
      if (!named && outer) named = value_of(outer);
      return run_share_port(start, static_cast<uint16_t>(port->as<int>()), named);
    };
  }
  if (path == "share ls") {
    CLI::Option* all = flag(app, "--all", "Every project, not just this one");
    CLI::Option* json = flag(app, "--json", kJsonHelp);
    CLI::Option* project = option(app, "--project",
                                  "Repo to list. Defaults to the calling session's project, or the "
                                  "git repo of the current directory")
                               ->type_name("PROJECT");
    option(app, "--session",
           "The session whose dev servers these are. Defaults to the session running this command")
        ->type_name("SESSION");
    return [=] { return run_share_ls({all->count() > 0, json->count() > 0, path_of(project)}); };
  }
  if (path == "bot new") {
    CLI::Option* name = option(app, "name", "The bot's name")->type_name("NAME")->required();
    CLI::Option* shape =
        option(app, "--shape",
               "Its face: round, organic, boxy, capsule, nub, cloud, hexagon, sun or triangle. "
               "Picked at random without it")
            ->type_name("SHAPE");
    CLI::Option* colour =
        option(app, "--colour",
               "Its colour: red, orange, amber, green, teal, blue, purple, pink, or a hue in "
               "degrees. Picked at random without it")
            ->type_name("COLOUR");
    CLI::Option* color = option(app, "--color", "")->type_name("COLOUR")->group("");
    return [=] {
      std::optional<std::string> chosen = value_of(colour);
      if (!chosen) chosen = value_of(color);
      return run_bot_new({name->as<std::string>(), value_of(shape), chosen});
    };
  }
  if (path == "bot ls") {
    CLI::Option* json = flag(app, "--json", kJsonHelp);
    return [=] { return run_bot_ls(json->count() > 0); };
  }
  if (path == "bot send") {
    CLI::Option* bot = option(app, "bot", "The bot's name or id, as `nolm bot ls` prints them")
                           ->type_name("BOT")
                           ->required();
    CLI::Option* prompt =
        option(app, "prompt", "The message. Write it for someone who cannot see your conversation")
            ->type_name("PROMPT")
            ->required();
    CLI::Option* ask = flag(app, "--ask",
                            "Wants an answer: Nolm passes the bot's reply back to your chat when "
                            "its turn ends. Without it nothing comes back on its own");
    return [=] {
      return run_bot_send(bot->as<std::string>(), prompt->as<std::string>(), ask->count() > 0);
    };
  }
  if (path == "bot rename") {
    CLI::Option* bot = option(app, "bot", kBotNameHelp)->type_name("BOT")->required();
    CLI::Option* name = option(app, "name", "The bot's new name")->type_name("NAME")->required();
    return [=] { return run_bot_rename(bot->as<std::string>(), name->as<std::string>()); };
  }
  if (path == "bot rm") {
    CLI::Option* bot = option(app, "bot", kBotNameHelp)->type_name("BOT")->required();
    return [=] { return run_bot_rm(bot->as<std::string>()); };
  }
  if (path == "bot routine add") {
    CLI::Option* name =
        option(app, "name", "A short name the user will recognise, like \"PR watch\"")
            ->type_name("NAME")
            ->required();
    CLI::Option* prompt =
        option(app, "prompt",
               "What to do each run. Write it to be read cold: it arrives with no context but "
               "your memory and notes")
            ->type_name("PROMPT")
            ->required();
    CLI::Option* every =
        option(app, "--every", "Run every interval: 30m, 2h, 1d. At least 5m, or 1m with --check")
            ->type_name("EVERY");
    CLI::Option* at =
        option(app, "--at", "Run at a local time: 09:00, 9am, 5:30pm")->type_name("AT");
    CLI::Option* days =
        option(app, "--days",
               "With --at: weekdays, weekends, daily, or mon,wed,fri. Daily without it")
            ->type_name("DAYS");
    CLI::Option* check =
        option(app, "--check",
               "A shell command run in the bot's folder first. You are woken only when its output "
               "differs from the last run, so print only what matters, and nothing that changes "
               "every time (no timestamps)")
            ->type_name("CHECK");
    CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
    return [=] {
      return run_routine_add({name->as<std::string>(), prompt->as<std::string>(), value_of(every),
                              value_of(at), value_of(days), value_of(check), value_of(bot)});
    };
  }
  if (path == "bot routine ls") {
    CLI::Option* bot =
        option(app, "--bot", "The bot's name or id. The calling bot's own without it, else all")
            ->type_name("BOT");
    CLI::Option* json = flag(app, "--json", kJsonHelp);
    return [=] { return run_routine_ls(value_of(bot), json->count() > 0); };
  }
  constexpr std::pair<std::string_view, RoutineVerb> routine_verbs[] = {
      {"bot routine pause", RoutineVerb::Pause},
      {"bot routine resume", RoutineVerb::Resume},
      {"bot routine rm", RoutineVerb::Rm},
      {"bot routine run", RoutineVerb::Run},
  };
  for (const auto& [name, verb] : routine_verbs) {
    if (path != name) continue;
    CLI::Option* routine =
        option(app, "routine", "The routine's id, or its name")->type_name("ROUTINE")->required();
    return [=, verb = verb] { return run_routine_verb(verb, routine->as<std::string>()); };
  }
  if (path == "bot library add") {
    CLI::Option* target =
        option(app, "target", "A URL (a bare host:port gets http://), or a file's path")
            ->type_name("TARGET")
            ->required();
    CLI::Option* title =
        option(app, "--title",
               "A short name the user will recognise, like \"Weekly review dashboard\"")
            ->type_name("TITLE");
    CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
    return
        [=] { return run_library_add(target->as<std::string>(), value_of(title), value_of(bot)); };
  }
  if (path == "bot library ls") {
    CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
    CLI::Option* json = flag(app, "--json", kJsonHelp);
    return [=] { return run_library_ls(value_of(bot), json->count() > 0); };
  }
  if (path == "bot library rm") {
    CLI::Option* item =
        option(app, "item", "The item's id, URL or path")->type_name("ITEM")->required();
    CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
    return [=] { return run_library_rm(item->as<std::string>(), value_of(bot)); };
  }
  return {};
}

// The options of the commands that take them, and how a parsed line runs;
// empty for the commands built elsewhere.
Runner declare(CLI::App* app, std::string_view path) {
  for (const auto& [name, change] : kChanges)
    if (path == name) return declare_change(app, change);
  if (path == "session model") {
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
  if (path == "session merge-card") {
    CLI::Option* id = session_id(app);
    return [=] { return run_merge_card(id->as<std::string>()); };
  }
  if (path == "session issue-card") {
    CLI::Option* repo =
        option(app, "repo", "The repository, as owner/name")->type_name("REPO")->required();
    CLI::Validator number(
        [](std::string& word) {
          auto parsed = parse_issue_number(word);
          return parsed ? std::string() : parsed.error();
        },
        "");
    CLI::Option* numbers =
        option(app, "numbers", "Issue numbers, in the order to list them: 12 15 #18")
            ->type_name("NUMBERS")
            ->required()
            ->expected(1, -1)
            ->allow_extra_args()
            ->check(number);
    return [=] {
      std::vector<uint64_t> parsed;
      for (const auto& word : numbers->as<std::vector<std::string>>())
        parsed.push_back(*parse_issue_number(word));
      return run_issue_card(repo->as<std::string>(), parsed);
    };
  }
  if (path == "session react") {
    CLI::Option* emoji =
        option(app, "emoji",
               "👀 ✅ 🎉 👍 👎 ❤️ 😂 😢, or its word: seen, done, celebrate, "
               "like, dislike, love, laugh, sad")
            ->type_name("EMOJI")
            ->required();
    return [=] { return run_react(emoji->as<std::string>()); };
  }
  if (path == "issue link" || path == "issue unlink") {
    CLI::Option* issues = option(app, "issues", "Issue identifiers, like NOL-53 or owner/repo#12")
                              ->type_name("ISSUE")
                              ->required()
                              ->expected(1, -1)
                              ->allow_extra_args();
    CLI::Option* session =
        option(app, "--session",
               "The session to tag, as printed by `nolm session ls`. Defaults to the session "
               "running this command")
            ->type_name("SESSION");
    CLI::Option* title =
        option(app, "--title", "The issue's title, so the tag reads as more than an identifier")
            ->type_name("TITLE");
    CLI::Option* url = option(app, "--url", "The issue's web address, so the tag becomes a link")
                           ->type_name("URL");
    const bool unlink = path == "issue unlink";
    return [=] {
      return run_issue_link({issues->as<std::vector<std::string>>(), value_of(session),
                             value_of(title), value_of(url)},
                            unlink);
    };
  }
  if (path == "draft new") {
    CLI::Option* prompt =
        option(app, "prompt", "The task. Write it for someone who has not read your conversation")
            ->type_name("PROMPT")
            ->required();
    CLI::Option* project =
        option(app, "--project",
               "Repo it will run in. Defaults to the calling session's project, or the git repo "
               "of the current directory")
            ->type_name("PROJECT");
    CLI::Option* model =
        option(app, "--model", "A model alias the harness knows. Defaults to the calling session's")
            ->type_name("MODEL");
    CLI::Option* effort =
        option(app, "--effort", "low, medium, high, xhigh, max or ultra")->type_name("EFFORT");
    CLI::Option* harness = option(app, "--harness", "claude_code, codex, pi, fx, grok or opencode")
                               ->type_name("HARNESS");
    CLI::Option* fast = flag(app, "--fast", "Run at the agent's faster tier once started");
    CLI::Option* base =
        option(app, "--base",
               "Base its worktree on existing work once started: a session id, a branch, or any "
               "git ref. Committed work only")
            ->type_name("SESSION|REF");
    CLI::Option* permission_mode =
        option(app, "--permission-mode",
               "auto, manual (ask every time), plan or bypassPermissions. Defaults to the "
               "calling session's, or auto when a bot or its task is calling")
            ->type_name("MODE");
    return [=] {
      return run_draft_new({.prompt = prompt->as<std::string>(),
                            .project = path_of(project),
                            .model = value_of(model),
                            .effort = value_of(effort),
                            .harness = value_of(harness),
                            .fast = fast->count() > 0,
                            .base = value_of(base),
                            .permission_mode = value_of(permission_mode)});
    };
  }
  if (path == "draft ls") {
    CLI::Option* all =
        flag(app, "--all", "Every project, which is the default now; kept so older scripts run");
    CLI::Option* json = flag(app, "--json", "One JSON array, for reading with a program");
    CLI::Option* project =
        option(app, "--project", "Only this repo's drafts. Defaults to every draft")
            ->type_name("PROJECT");
    return [=] { return run_draft_ls({all->count() > 0, json->count() > 0, path_of(project)}); };
  }
  if (path == "draft rm" || path == "draft start") {
    CLI::Option* id =
        option(app, "id", "The draft, as printed by `nolm draft ls`")->type_name("ID")->required();
    if (path == "draft rm") return [=] { return run_draft_rm(id->as<std::string>()); };
    return [=] { return run_draft_start(id->as<std::string>()); };
  }
  if (Runner run = declare_machines_and_more(app, path)) return run;
  if (Runner run = declare_browser_media_and_bots(app, path)) return run;
  if (path == "server assistant add") {
    CLI::Option* read_only = flag(
        app, "--read-only", "Let it list and read sessions, never start, message or stop them");
    CLI::Option* local = flag(app, "--local",
                              "For an assistant on this machine: its loopback address, with no "
                              "public address or relay");
    return [=] { return run_assistant_add(read_only->count() > 0, local->count() > 0); };
  }
  if (path == "machine share") {
    CLI::Option* state = on_off(app);
    return [=] { return run_machine_share(state->as<std::string>() == "on"); };
  }
  for (const auto& [name, op] : kServiceOps)
    if (path == name) return [op] { return run_service_command(op); };
  if (path == "server tunnel" || path == "service tunnel") {
    CLI::Option* state = on_off(app);
    CLI::Option* via =
        option(app, "--via",
               "Over Nolm's relay, or over your tailnet alone. Kept from last time when absent; "
               "changing it changes the address")
            ->type_name("VIA")
            ->check(CLI::IsMember({"relay", "tailscale"}));
    return [=] {
      std::optional<TunnelVia> route;
      if (auto word = value_of(via))
        route = *word == "tailscale" ? TunnelVia::Tailscale : TunnelVia::Relay;
      const bool on = state->as<std::string>() == "on";
      return run_service_command(on ? ServiceOp::TunnelOn : ServiceOp::TunnelOff, route);
    };
  }
  if (path == "tunnel") {
    option(app, "port", "The port nolm-serve listens on")
        ->type_name("PORT")
        ->required()
        ->check(CLI::Range(0, 65535));
    return [] { return send_remote_access(true, std::nullopt); };
  }
  if (path == "server run" || path == "serve") {
    // Everything after the command goes to the server as typed.
    app->prefix_command();
    app->allow_extras();
    return [app] { return run_server_foreground(app->remaining()); };
  }
  if (path == "server pair") return [] { return run_server_pair(); };
  if (path == "update") {
    CLI::Option* force =
        flag(app, "--force",
             "Install the newest release even when it is the one already running. Reinstalls a "
             "damaged binary; `NOLM_VERSION=<tag>` downgrades");
    CLI::Option* channel =
        option(app, "--channel",
               "Which releases to take: `beta` also takes stable ones. Defaults to the channel "
               "this binary came from, so a beta install stays on beta")
            ->type_name("CHANNEL")
            ->check(CLI::IsMember({"stable", "beta"}));
    return [=] { return run_update({force->count() > 0, value_of(channel)}); };
  }
  if (path == "server install" || path == "setup") {
    auto tools = [app](const char* name, std::string_view help) {
      return option(app, name, help)
          ->type_name("TOOL")
          ->delimiter(',')
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    CLI::Option* named = tools("--tools",
                               "Install these without asking, which is how a run with no terminal "
                               "installs anything: git, gh, claude_code, codex, pi, fx, grok, "
                               "opencode, and on Linux browser and ffmpeg");
    CLI::Option* alias = tools("--install", "")->group("");
    return [=] {
      Install install;
      // Both spellings add up.
      for (CLI::Option* o : {named, alias}) {
        if (o->count() == 0) continue;
        for (const auto& value : o->as<std::vector<std::string>>()) install.tools.push_back(value);
      }
      return install_missing_tools(install.tools);
    };
  }
  if (path == "server assistant ls") {
    CLI::Option* json = flag(app, "--json", "One JSON array, for reading with a program");
    return [=] { return run_assistant_ls(json->count() > 0); };
  }
  if (path == "server assistant revoke") {
    CLI::Option* id =
        option(app, "id", "The assistant's id, as `nolm server assistant ls` lists it")
            ->type_name("ID")
            ->required();
    return [=] { return run_assistant_revoke(id->as<std::string>()); };
  }
  return {};
}

enum class Kind { Group, Later, Help, New, Ls, Send, Run };

struct Node {
  std::string path;
  Kind kind = Kind::Later;
};

// The options of the commands built here, read once the line is parsed.
struct NewOptions {
  CLI::Option *prompt, *project, *no_worktree, *model, *effort, *harness, *base, *from, *title,
      *issue, *fast, *permission_mode, *hidden;
};
struct LsOptions {
  CLI::Option *all, *json, *project;
};
struct SendOptions {
  CLI::Option *session_id, *prompt;
};

// What a tree made for a line's words holds of the commands not named in it.
enum class Others {
  // Bare: the name and about text their parent's help lists.
  Bare,
  // Left out: a line that parses and runs shows no help, and the parser
  // meets only commands whose words it holds; making the bare ones was most
  // of a listing's start.
  Left,
};

class Tree {
 public:
  // With `words`, only the commands whose every word is among them are
  // made whole; the others are as `others` says. One run parses one line,
  // and making every command's options would be most of a short run's work.
  explicit Tree(bool long_help, const std::vector<std::string>* words = nullptr,
                Others others = Others::Bare)
      : whole_(!words || others == Others::Bare) {
    root_.name("nolm");
    auto named = [words](std::string_view path) {
      if (!words) return true;
      while (!path.empty()) {
        const auto space = path.find(' ');
        if (std::find(words->begin(), words->end(), path.substr(0, space)) == words->end())
          return false;
        path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
      }
      return true;
    };
    for (const Entry& e : kTree) {
      if (named(e.path)) {
        add(e, true);
      } else if (named(parent_of(e.path))) {
        if (whole_) {
          add(e, false);
        } else {
          // Its parent is a group all the same.
          mark_group(parent_app(e));
        }
      }
    }
    std::vector<std::pair<CLI::App*, std::string>> groups;
    // A group's "help" is named as any other command is.
    const bool helps = whole_ || named("help");
    for (const auto& [app, node] : nodes_)
      if (helps && node.kind == Kind::Group) groups.emplace_back(app, node.path);
    for (const auto& [app, path] : groups) {
      CLI::App* help = app->add_subcommand("help", std::string(kHelpAbout));
      help->allow_extras();
      nodes_[help] = Node{path.empty() ? "help" : path + " help", Kind::Help};
    }
    // A command whose arguments come with its handler takes any until then.
    // Set once the tree stands, as a subcommand inherits it when added.
    for (const auto& [app, node] : nodes_)
      if (node.kind == Kind::Later) app->allow_extras();
    add_machine_option(&root_);
    root_.set_version_flag("-V,--version", "nolm " + std::string(kClientVersion));
    root_.description(std::string(long_help ? kLongAbout : kAbout));
  }

  CLI::App& root() { return root_; }
  // Whether every command a help page or an error lists is here.
  bool whole() const { return whole_; }
  bool is_group(std::string_view path) {
    CLI::App* app = path.empty() ? &root_ : find(path);
    return app && nodes_.at(app).kind == Kind::Group;
  }
  const Node& node(CLI::App* app) { return nodes_.at(app); }
  CLI::App* find(std::string_view path) {
    for (auto& [app, node] : nodes_)
      if (node.path == path) return app;
    return nullptr;
  }
  std::map<CLI::App*, NewOptions> news;
  std::map<CLI::App*, LsOptions> lists;
  std::map<CLI::App*, SendOptions> sends;
  std::map<CLI::App*, CLI::Option*> bot_options;
  std::map<CLI::App*, Runner> runs;

 private:
  void add(const Entry& e, bool whole) {
    CLI::App* parent = parent_app(e);
    std::string about(e.about);
    if (e.path == "login")
      about = "Link this machine's Nolm server to an org at " + std::string(kOrgSite);
    CLI::App* app = parent->add_subcommand(last_word(e.path), about);
    // A subcommand takes its parent's group: those of a hidden one are shown
    // in its own help all the same.
    app->group(e.hidden ? "" : "Subcommands");
    Node node{std::string(e.path), Kind::Later};
    mark_group(parent);
    if (!whole) {
      nodes_[app] = node;
      return;
    }
    add_machine_option(app);
    if (e.path == "session new" || e.path == "new") {
      node.kind = Kind::New;
      news[app] = new_options(app);
    } else if (e.path == "session ls" || e.path == "ls") {
      node.kind = Kind::Ls;
      lists[app] = ls_options(app);
    } else if (e.path == "session send" || e.path == "send") {
      node.kind = Kind::Send;
      sends[app] = send_options(app);
    } else if (Runner run = declare(app, e.path)) {
      node.kind = Kind::Run;
      runs[app] = std::move(run);
    }
    if (e.path == "bot routine add" || e.path.starts_with("bot library "))
      bot_options[app] = app->get_option_no_throw("--bot");
    nodes_[app] = node;
  }

  CLI::App* parent_app(const Entry& e) {
    return e.path.find(' ') == std::string_view::npos ? &root_ : find(parent_of(e.path));
  }

  void mark_group(CLI::App* parent) {
    // "share" takes words of its own beside its subcommands.
    if (nodes_[parent].path != "share") nodes_[parent].kind = Kind::Group;
  }

  static void add_machine_option(CLI::App* app) {
    // Taken off the line before parsing (see take_machine); here for help.
    option(app, "--machine", kMachineHelp)->type_name("NAME");
  }

  static NewOptions new_options(CLI::App* app) {
    NewOptions o;
    o.prompt =
        option(app, "prompt",
               "What the session should work on. Write it for someone who has not "
               "read your conversation — the new session inherits no context. One that begins "
               "with - goes after --")
            ->type_name("PROMPT")
            ->required();
    o.project = option(app, "--project",
                       "Repo to run in. Defaults to the calling session's project, or the "
                       "git repo of the current directory. With --no-worktree, any "
                       "folder; `~` is the home folder of the machine that runs it")
                    ->type_name("PROJECT");
    o.no_worktree = flag(
        app, "--no-worktree",
        "Run in the project folder as it is, with no worktree or branch: the repo's own checkout, "
        "or a folder that is no repo. For work that changes no repo, such as setting up a machine "
        "or research");
    o.model = option(app, "--model",
                     "A model alias the harness knows, like opus or sonnet on "
                     "claude_code. Defaults to the calling session's model")
                  ->type_name("MODEL");
    o.effort = option(app, "--effort",
                      "low, medium, high, xhigh, max or ultra. Defaults to the calling "
                      "session's effort, then the model's own")
                   ->type_name("EFFORT");
    o.harness = option(app, "--harness",
                       "Which agent runs it: claude_code, codex, pi, fx, grok or opencode")
                    ->type_name("HARNESS");
    o.base = option(app, "--base",
                    "Base the new session's worktree on existing work: a session id, a branch, or "
                    "any git ref. A branch is worked on by its own name, fetched first; a session "
                    "or other ref gets a branch of its own. Committed work only. Defaults to "
                    "origin/<default>")
                 ->type_name("SESSION|REF");
    o.from = option(app, "--from", "")->type_name("SESSION|REF")->group("");
    o.title =
        option(app, "--title", "The session's title. Without it one is generated from the prompt")
            ->type_name("TITLE");
    o.issue =
        option(app, "--issue", "The issue this work is against, like NOL-53. Repeat for several")
            ->type_name("ISSUE")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    o.fast = flag(app, "--fast",
                  "Run at the agent's faster tier, which costs more usage. Defaults to "
                  "the calling session's setting when the agent is the same");
    o.permission_mode =
        option(app, "--permission-mode",
               "auto, manual (ask every time), plan or bypassPermissions. Defaults to the "
               "calling session's, or auto when a bot or its task is calling")
            ->type_name("MODE");
    o.hidden = flag(
        app, "--hidden",
        "Keep the session out of the sidebar. It shows only in the calling session's crew, where "
        "the user can still open it or show it in the sidebar. Needs a calling session");
    o.no_worktree->excludes(o.base);
    // --from is --base's hidden old name. Through excludes() it showed in the
    // help as a nameless entry, placed by the options' addresses, and its
    // refusal named nothing: a hidden option has no name of its own.
    CLI::Option* no_worktree = o.no_worktree;
    CLI::Option* base = o.base;
    CLI::Option* from = o.from;
    app->parse_complete_callback([no_worktree, base, from] {
      for (CLI::Option* other : {no_worktree, base})
        if (other->count() > 0 && from->count() > 0)
          throw CLI::ExcludesError(other->get_name(), "--from");
    });
    return o;
  }

  static LsOptions ls_options(CLI::App* app) {
    LsOptions o;
    o.all = flag(app, "--all", "Every project, not just this one");
    o.json = flag(app, "--json", "One JSON array, for reading with a program");
    o.project = option(app, "--project",
                       "Repo to list. Defaults to the calling session's project, or the "
                       "git repo of the current directory")
                    ->type_name("PROJECT");
    return o;
  }

  static SendOptions send_options(CLI::App* app) {
    SendOptions o;
    o.session_id =
        option(app, "session_id", "The session to send to, as printed by `nolm session ls`")
            ->type_name("SESSION_ID")
            ->required();
    o.prompt =
        option(app, "prompt",
               "The message. Write it for someone who cannot see your conversation. One that "
               "begins with - goes after --")
            ->type_name("PROMPT")
            ->required();
    return o;
  }

  bool whole_;
  CLI::App root_;
  std::map<CLI::App*, Node> nodes_{{&root_, Node{"", Kind::Group}}};
};

// The global --machine, wherever it stands before a lone "--", taken off the
// line so that every command accepts it at every depth.
std::optional<std::string> take_machine(std::vector<std::string>& args) {
  std::optional<std::string> machine;
  auto take = [&machine](std::string value) {
    if (machine) usage_error("the argument '--machine <NAME>' cannot be used multiple times");
    machine = std::move(value);
  };
  for (size_t i = 0; i < args.size();) {
    if (args[i] == "--") break;
    if (args[i] == "--machine") {
      if (i + 1 >= args.size())
        usage_error("a value is required for '--machine <NAME>' but none was supplied");
      take(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i + 2));
      continue;
    }
    if (args[i].starts_with("--machine=")) {
      take(args[i].substr(10));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return machine;
}

void print_help_error(CLI::App* app, const std::string& path) {
  std::string prev = "nolm";
  auto parent = parent_of(path);
  if (!path.empty() && !parent.empty()) prev += " " + parent;
  std::cerr << (path.empty() ? app->help() : app->help(prev));
  std::cerr.flush();
}

// The --machine rule: which commands another machine may carry out.
Result<void> check_machine(Tree& tree, CLI::App* leaf, const std::string& path) {
  const std::string kind = path.substr(0, path.find(' '));
  if (kMachineKinds.contains(kind)) return {};
  if (kind == "bot") {
    auto bot = tree.bot_options.find(leaf);
    if (bot != tree.bot_options.end() && bot->second->count() == 0) {
      if (path == "bot routine add") {
        return std::unexpected(std::string(
            "routine add with --machine needs --bot: without it the routine goes to the calling "
            "bot, which is on this machine"));
      }
      return std::unexpected(std::string(
          "bot library with --machine needs --bot: without it the item goes to the calling bot, "
          "which is on this machine"));
    }
    return {};
  }
  return std::unexpected(
      std::string("--machine takes session, draft, issue, browser, share and bot commands"));
}

New read_new(const NewOptions& o) {
  New args;
  args.prompt = o.prompt->as<std::string>();
  if (auto project = value_of(o.project)) args.project = std::filesystem::path(*project);
  args.no_worktree = o.no_worktree->count() > 0;
  args.model = value_of(o.model);
  args.effort = value_of(o.effort);
  args.harness = value_of(o.harness);
  args.base = value_of(o.base);
  if (!args.base) args.base = value_of(o.from);
  args.title = value_of(o.title);
  if (o.issue->count() > 0) args.issues = o.issue->as<std::vector<std::string>>();
  args.fast = o.fast->count() > 0;
  args.permission_mode = value_of(o.permission_mode);
  args.hidden = o.hidden->count() > 0;
  return args;
}

Ls read_ls(const LsOptions& o) {
  Ls args;
  args.all = o.all->count() > 0;
  args.json = o.json->count() > 0;
  if (auto project = value_of(o.project)) args.project = std::filesystem::path(*project);
  return args;
}

// Where "help" stands where a command with subcommands expects one, with
// the command path before it.
std::optional<size_t> help_word(Tree& tree, const std::vector<std::string>& args,
                                std::string& path) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "help" && tree.is_group(path)) return i;
    std::string next = path.empty() ? args[i] : path + " " + args[i];
    if (!tree.find(next)) return std::nullopt;
    path = next;
  }
  return std::nullopt;
}

// That "help", then the words of a command path: that command's help on
// standard output. Found before parsing, since the parser would take the
// path's words for the command itself.
std::optional<int> run_help(Tree& tree, const std::vector<std::string>& args) {
  std::string path;
  const std::optional<size_t> help = help_word(tree, args, path);
  if (!help) return std::nullopt;
  for (size_t i = *help + 1; i < args.size(); ++i) {
    std::string next = path.empty() ? args[i] : path + " " + args[i];
    if (!tree.find(next)) usage_error("unrecognized subcommand '" + args[i] + "'");
    path = next;
  }
  CLI::App* target = path.empty() ? &tree.root() : tree.find(path);
  std::string prev = "nolm";
  if (auto parent = parent_of(path); !path.empty() && !parent.empty()) prev += " " + parent;
  std::cout << (path.empty() ? target->help() : target->help(prev));
  return 0;
}

// Whether `arg` reads as options of `app`: a known long name, or short
// names that are flags but for a last one that takes the rest as its value.
bool reads_as_option(CLI::App* app, const std::string& arg) {
  auto named = [app](const std::string& name) -> const CLI::Option* {
    for (const CLI::Option* opt : app->get_options())
      if (!opt->get_positional() && opt->check_name(name)) return opt;
    return nullptr;
  };
  if (arg.starts_with("--")) return named(arg.substr(0, arg.find('='))) != nullptr;
  for (size_t i = 1; i < arg.size(); ++i) {
    const CLI::Option* opt = named(std::string("-") + arg[i]);
    if (!opt) return false;
    if (opt->get_expected_min() > 0) return true;
  }
  return arg.size() > 1;
}

// A prompt that begins with "-" and is no option of its command stands as
// it is: from the first such word on, the command's positional words move
// behind a "--" (in their order), its options stay before it.
void keep_dashed_prompts(Tree& tree, std::vector<std::string>& args) {
  std::string path;
  size_t i = 0;
  CLI::App* leaf = nullptr;
  for (; i < args.size(); ++i) {
    std::string next = path.empty() ? args[i] : path + " " + args[i];
    CLI::App* found = tree.find(next);
    if (!found) break;
    path = std::move(next);
    leaf = found;
  }
  if (!leaf) return;
  const auto& node = tree.node(leaf);
  if (node.kind != Kind::New && node.kind != Kind::Send) return;
  std::vector<std::string> before(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  std::vector<std::string> positional;
  bool moving = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    // Help here would land where a caller reads the new session's id.
    if (arg == "-h")
      usage_error("-h asks for help here: a prompt that begins with - goes after --, as in `nolm " +
                  path + " -- -h`; the help is `nolm " + path + " --help`");
    if (dashed && reads_as_option(leaf, arg)) {
      before.push_back(arg);
      const CLI::Option* opt = nullptr;
      for (const CLI::Option* o : leaf->get_options())
        if (!o->get_positional() && o->check_name(arg)) opt = o;
      // The value of a long option given apart.
      if (opt && opt->get_expected_min() > 0 && i + 1 < args.size()) before.push_back(args[++i]);
      continue;
    }
    if (dashed) moving = true;
    (moving ? positional : before).push_back(arg);
  }
  if (positional.empty()) return;
  before.push_back("--");
  before.insert(before.end(), positional.begin(), positional.end());
  args = std::move(before);
}

// `machine add`'s ADDRESS takes every word after NAME, those that begin
// with "-" too (`ssh -p 2222 user@host`): they move behind a "--". Its own
// option, --token-file, is taken wherever it stands, as the examples show.
void keep_address_words(Tree& tree, std::vector<std::string>& args) {
  std::string path;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string next = path.empty() ? args[i] : path + " " + args[i];
    if (!tree.find(next)) break;
    path = std::move(next);
  }
  if (path != "machine add") return;
  std::vector<std::string> kept(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  std::vector<std::string> address;
  bool named = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Given by the user: what follows is the address as written.
      address.insert(address.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--token-file") {
      kept.push_back(arg);
      if (i + 1 < args.size()) kept.push_back(args[++i]);
      continue;
    }
    if (arg.starts_with("--token-file=")) {
      kept.push_back(arg);
      continue;
    }
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    if (address.empty() && (dashed || !named)) {
      // Before the address, a dashed word is the parser's to judge.
      named = named || !dashed;
      kept.push_back(arg);
      continue;
    }
    address.push_back(arg);
  }
  if (!address.empty()) {
    kept.push_back("--");
    kept.insert(kept.end(), address.begin(), address.end());
  }
  args = std::move(kept);
}

// A word that reads as a negative number, which `browser` takes as a word.
bool negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const char next = arg[1] == '.' && arg.size() > 2 ? arg[2] : arg[1];
  return next >= '0' && next <= '9';
}

// Whether the option word takes the next word as its value.
bool takes_next_word(CLI::App* app, const std::string& arg) {
  auto named = [app](const std::string& name) -> const CLI::Option* {
    for (const CLI::Option* opt : app->get_options())
      if (!opt->get_positional() && opt->check_name(name)) return opt;
    return nullptr;
  };
  if (arg.starts_with("--")) {
    if (arg.find('=') != std::string::npos) return false;
    const CLI::Option* opt = named(arg);
    return opt && opt->get_expected_min() > 0;
  }
  for (size_t i = 1; i < arg.size(); ++i) {
    const CLI::Option* opt = named(std::string("-") + arg[i]);
    if (!opt) return false;
    if (opt->get_expected_min() > 0) return i + 1 == arg.size();
  }
  return false;
}

// `browser` takes its options anywhere among the words, and words that
// look like negative numbers as words; a lone "--" ends the options. The
// words move behind a "--" of their own, in their order.
void keep_browser_words(Tree& tree, std::vector<std::string>& args) {
  if (args.empty() || args[0] != "browser") return;
  CLI::App* leaf = tree.find("browser");
  if (!leaf) return;
  std::vector<std::string> options{args[0]};
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() > 1 && arg[0] == '-' && !negative_number(arg)) {
      options.push_back(arg);
      if (takes_next_word(leaf, arg)) {
        // With no value left the parser says so, the line as typed.
        if (i + 1 >= args.size()) return;
        options.push_back(args[++i]);
      }
      continue;
    }
    words.push_back(arg);
  }
  if (!words.empty()) {
    options.push_back("--");
    options.insert(options.end(), words.begin(), words.end());
  }
  args = std::move(options);
}

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "nolm: %s\n", message.c_str());
  return 1;
}

}  // namespace

void usage_error(std::string_view message) {
  Tree tree(false);
  std::fflush(stdout);
  std::cerr << "error: " << message << "\n\nUsage: nolm [OPTIONS] SUBCOMMAND\n\n"
            << "For more information, try '--help'.\n";
  std::cerr.flush();
  std::exit(2);
}

std::vector<std::string> command_paths() {
  std::vector<std::string> paths;
  for (const Entry& e : kTree) {
    std::string path(e.path);
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> hidden_subcommand_names() {
  Tree tree(false);
  std::vector<std::string> names;
  for (CLI::App* sub : tree.root().get_subcommands({})) {
    if (sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

namespace {

// Arguments whose value names a file or folder, by their value name.
const std::set<std::string> kPathTypes = {"TOKEN_FILE", "PROJECT", "PATH", "FILE", "FILES", "DIR"};

CompletionValue completion_value(CLI::Option* opt) {
  CompletionValue value;
  value.path = kPathTypes.contains(opt->get_type_name());
  // A value set's validator describes itself as "{a,b,c}".
  for (int i = 0;; ++i) {
    CLI::Validator* validator = nullptr;
    try {
      validator = opt->get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    std::string text = validator->get_description();
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') continue;
    text = text.substr(1, text.size() - 2);
    for (size_t start = 0; start <= text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      value.values.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return value;
}

CompletionCommand completion_command(CLI::App* app) {
  CompletionCommand command;
  command.name = app->get_name();
  command.about = app->get_description();
  for (CLI::Option* opt : app->get_options()) {
    if (opt->get_group().empty()) continue;
    if (opt->get_positional()) {
      command.positionals.push_back(completion_value(opt));
      continue;
    }
    if (opt->get_lnames().empty()) continue;
    CompletionOption o;
    o.name = "--" + opt->get_lnames().front();
    if (!opt->get_snames().empty()) o.short_name = "-" + opt->get_snames().front();
    o.help = opt->get_description();
    o.takes_value = opt->get_expected_min() > 0;
    if (o.takes_value) o.value = completion_value(opt);
    command.options.push_back(std::move(o));
  }
  for (CLI::App* sub : app->get_subcommands({}))
    command.subcommands.push_back(completion_command(sub));
  return command;
}

Result<void> run_completion(const std::string& shell) {
  Tree tree(false);
  // The hidden top-level commands are completed without their texts; a
  // hidden command deeper down keeps its own.
  std::set<std::string> hidden;
  for (const auto& name : hidden_subcommand_names()) hidden.insert(name);
  CompletionCommand root = completion_command(&tree.root());
  for (auto& sub : root.subcommands)
    if (hidden.contains(sub.name)) sub.about.clear();
  out(completion_script(root, shell));
  return {};
}

// The line run with `tree`. Nothing, before anything is printed, when it
// shows a help page or a usage error and `tree` is not whole: the caller
// runs it again with one that is.
std::optional<int> run_line(Tree& tree, std::vector<std::string> args,
                            const std::optional<std::string>& machine) {
  CLI::App& root = tree.root();
  if (args.empty() && !machine) {
    if (!tree.whole()) return std::nullopt;
    print_help_error(&root, "");
    return 2;
  }
  if (std::string path; help_word(tree, args, path) && !tree.whole()) return std::nullopt;
  if (auto shown = run_help(tree, args)) return *shown;
  // Taking arguments of its own, it shows its help only when given none.
  if (args.size() == 1 && (args[0] == "share" || args[0] == "upload")) {
    if (!tree.whole()) return std::nullopt;
    CLI::App* bare = tree.find(args[0]);
    print_help_error(bare, args[0]);
    return 2;
  }
  keep_dashed_prompts(tree, args);
  keep_address_words(tree, args);
  keep_browser_words(tree, args);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root.parse(reversed);
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    if (!tree.whole()) return std::nullopt;
    int status = root.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : 2;
  }
  // The deepest command chosen.
  CLI::App* leaf = &root;
  while (true) {
    auto chosen = leaf->get_subcommands();
    if (chosen.empty()) break;
    leaf = chosen.front();
  }
  const Node& node = tree.node(leaf);
  if (node.kind == Kind::Group || node.kind == Kind::Help) {
    if (!tree.whole()) return std::nullopt;
    print_help_error(leaf, node.path);
    return 2;
  }
  if (machine) {
    if (auto allowed = check_machine(tree, leaf, node.path); !allowed) return fail(allowed.error());
    set_target_machine(*machine);
  }
  Result<void> done;
  switch (node.kind) {
    case Kind::New:
      done = run_session_new(read_new(tree.news.at(leaf)));
      break;
    case Kind::Ls:
      done = run_session_ls(read_ls(tree.lists.at(leaf)));
      break;
    case Kind::Send: {
      const SendOptions& o = tree.sends.at(leaf);
      done = run_session_send(Send{o.session_id->as<std::string>(), o.prompt->as<std::string>()});
      break;
    }
    case Kind::Run:
      done = tree.runs.at(leaf)();
      break;
    default:
      done = std::unexpected(node.path + " is not available in this build yet.");
      break;
  }
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace

int cli_main(int argc, const char* const* argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::optional<std::string> machine = take_machine(args);
  bool long_help = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help") long_help = true;
  }
  {
    Tree named(long_help, &args, Others::Left);
    if (auto status = run_line(named, args, machine)) return *status;
  }
  Tree tree(long_help, &args);
  return *run_line(tree, std::move(args), machine);
}

}  // namespace nolm::cli
