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
#include <variant>

#include <CLI/CLI.hpp>

#include "cli/bots.h"
#include "cli/browser.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "cli/drafts.h"
#include "cli/issues.h"
#include "cli/machines.h"
#include "cli/media.h"
#include "cli/org_link.h"
#include "cli/secrets.h"
#include "cli/server.h"
#include "cli/sessions.h"
#include "cli/shares.h"
#include "cli/skill.h"
#include "cli/transcription.h"
#include "cli/update.h"
#include "cli/wire.h"

namespace nolm::cli {

namespace {

constexpr std::string_view kAbout = "Run and manage Nolm sessions.";
constexpr std::string_view kLongAbout =
    "Run and manage Nolm sessions.\n\nNolm runs coding agents in parallel, one session per piece "
    "of work. This creates those sessions from the command line, so an agent in one session can "
    "fan work out into several.\n\nRequires the Nolm app to be running.";
constexpr std::string_view kMachineHelp =
    "Run this on another machine, as `nolm machine ls` names it. `session ls` also takes `all`. A "
    "session id finds its machine on its own";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The whole tree, declared by the group files. Declaration order is help
// order.
void declare_tree(Commands& commands) {
  declare_sessions(commands);
  declare_issues(commands);
  declare_drafts(commands);
  declare_bots(commands);
  declare_secrets(commands);
  declare_browser(commands);
  declare_chat_files(commands);
  declare_shares(commands);
  declare_upload(commands);
  declare_transcription(commands);
  declare_machines(commands);
  declare_server(commands);
  declare_org_link(commands);
  declare_update(commands);
  declare_skill(commands);
  declare_completion(commands);
  declare_old_session_spellings(commands);
  declare_old_server_spellings(commands);
}

constexpr std::string_view kCommandWords[] = {
    "session", "issue",  "draft",   "bot",           "secret",  "browser", "video",
    "image",   "share",  "upload",  "transcription", "machine", "server",  "login",
    "logout",  "update", "skill",   "completion",    "new",     "ls",      "send",
    "setup",   "serve",  "service", "tunnel"};
static_assert(std::size(kCommandWords) == static_cast<size_t>(CliCommand::Tunnel) + 1);

std::string parent_of(std::string_view path) {
  auto space = path.rfind(' ');
  return space == std::string_view::npos ? std::string() : std::string(path.substr(0, space));
}

std::string last_word(std::string_view path) {
  auto space = path.rfind(' ');
  return std::string(space == std::string_view::npos ? path : path.substr(space + 1));
}

// CLI11's usage line, without the positionals kept out of the help: a
// hidden one would show there as an empty "[]".
class UsageFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string line = get_label("Usage") + ":" + (name.empty() ? "" : " ") + name;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
      line += " [" + get_label("OPTIONS") + "]";
    for (const CLI::Option* o :
         app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
      if (!o->get_group().empty()) line += " " + make_option_usage(o);
    const auto subcommands = app->get_subcommands(
        [](const CLI::App* sub) { return !sub->get_disabled() && !sub->get_name().empty(); });
    if (!subcommands.empty()) {
      const bool optional = app->get_require_subcommand_min() == 0;
      const bool one =
          app->get_require_subcommand_max() < 2 || app->get_require_subcommand_min() > 1;
      line += std::string(" ") + (optional ? "[" : "") +
              get_label(one ? "SUBCOMMAND" : "SUBCOMMANDS") + (optional ? "]" : "");
    }
    return line + "\n";
  }
};

enum class Kind { Group, Later, Help, Run };

struct Node {
  std::string path;
  Kind kind = Kind::Later;
  bool own_words = false;
  // A command that reads its own words and has subcommands as well.
  bool parent = false;
  Arrange arrange = nullptr;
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

class Tree final : public Commands {
 public:
  // With `words`, only the commands whose every word is among them are
  // made whole; the others are as `others` says. One run parses one line,
  // and making every command's options would be most of a short run's work.
  explicit Tree(bool long_help, const std::vector<std::string>* words = nullptr,
                Others others = Others::Bare)
      : words_(words), whole_(!words || others == Others::Bare) {
    root_.name("nolm");
    // Set first, so that every command added takes it.
    root_.formatter(std::make_shared<UsageFormatter>());
    declare_tree(*this);
    std::vector<std::pair<CLI::App*, std::string>> groups;
    // A group's "help" is named as any other command is.
    const bool helps = whole_ || named("help");
    for (const auto& [app, node] : nodes_)
      if (helps && (node.kind == Kind::Group || node.parent)) groups.emplace_back(app, node.path);
    for (const auto& [app, path] : groups) {
      CLI::App* help = app->add_subcommand("help", std::string(kHelpAbout));
      // Listed in the group's own help even where the group itself is hidden.
      help->group("Subcommands");
      help->allow_extras();
      nodes_[help] = Node{path.empty() ? "help" : path + " help", Kind::Help};
    }
    // A command whose arguments come with its handler takes any until then.
    // Set once the tree stands, as a subcommand inherits it when added.
    for (const auto& [app, node] : nodes_)
      if (node.kind == Kind::Later) app->allow_extras();
    add_machine_option(root_);
    root_.set_version_flag("-V,--version", "nolm " + std::string(kClientVersion));
    root_.description(std::string(long_help ? kLongAbout : kAbout));
  }

  void add(const Command& command) override {
    if (named(command.path)) {
      add(command, true);
    } else if (named(parent_of(command.path))) {
      if (whole_) {
        add(command, false);
      } else {
        // Its parent is a group all the same.
        mark_group(parent_app(command));
      }
    }
  }

  CLI::App& root() { return root_; }
  // Whether every command a help page or an error lists is here.
  bool whole() const { return whole_; }
  bool is_group(std::string_view path) {
    CLI::App* app = path.empty() ? &root_ : find(path);
    if (!app) return false;
    const Node& found = nodes_.at(app);
    return found.kind == Kind::Group || found.parent;
  }
  const Node& node(CLI::App* app) { return nodes_.at(app); }
  CLI::App* find(std::string_view path) {
    for (auto& [app, node] : nodes_)
      if (node.path == path) return app;
    return nullptr;
  }
  std::map<CLI::App*, Runner> runs;

 private:
  bool named(std::string_view path) const {
    if (!words_) return true;
    while (!path.empty()) {
      const auto space = path.find(' ');
      if (std::find(words_->begin(), words_->end(), path.substr(0, space)) == words_->end())
        return false;
      path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
    }
    return true;
  }

  void add(const Command& command, bool whole) {
    CLI::App* parent = parent_app(command);
    CLI::App* app = parent->add_subcommand(last_word(command.path), std::string(command.about));
    // A subcommand takes its parent's group: those of a hidden one are shown
    // in its own help all the same.
    app->group(command.hidden ? "" : "Subcommands");
    Node node{std::string(command.path), Kind::Later, command.own_words};
    mark_group(parent);
    if (!whole) {
      nodes_[app] = node;
      return;
    }
    add_machine_option(*app);
    if (command.declare) {
      if (Runner run = command.declare(*app)) {
        node.kind = Kind::Run;
        runs[app] = std::move(run);
      }
    }
    node.arrange = command.arrange;
    nodes_[app] = node;
  }

  CLI::App* parent_app(const Command& command) {
    return command.path.find(' ') == std::string_view::npos ? &root_
                                                            : find(parent_of(command.path));
  }

  void mark_group(CLI::App* parent) {
    if (!nodes_[parent].own_words)
      nodes_[parent].kind = Kind::Group;
    else
      nodes_[parent].parent = true;
  }

  static void add_machine_option(CLI::App& app) {
    // Taken off the line before parsing (see take_machine); here for help.
    option(app, "--machine", kMachineHelp)->type_name("NAME");
  }

  const std::vector<std::string>* words_;
  bool whole_;
  CLI::App root_;
  std::map<CLI::App*, Node> nodes_{{&root_, Node{"", Kind::Group}}};
};

// Every command's path, as the group files declare them.
class Paths final : public Commands {
 public:
  void add(const Command& command) override {
    std::string path(command.path);
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
  }
  std::vector<std::string> paths;
};

// The global --machine, wherever it stands before a lone "--", taken off the
// line so that every command accepts it at every depth.
std::optional<std::string> take_machine(std::vector<std::string>& args) {
  std::optional<std::string> machine;
  auto take = [&machine](std::string value) {
    if (machine) raise_usage_error("the argument '--machine <NAME>' cannot be used multiple times");
    machine = std::move(value);
  };
  for (size_t i = 0; i < args.size();) {
    if (args[i] == "--") break;
    if (args[i] == "--machine") {
      if (i + 1 >= args.size())
        raise_usage_error("a value is required for '--machine <NAME>' but none was supplied");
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
Result<void> check_machine(CLI::App* leaf, const std::string& path) {
  const std::optional<CliCommand> kind = cli_command_of(path);
  switch (kind.value_or(CliCommand::Machine)) {
    case CliCommand::Session:
    case CliCommand::Issue:
    case CliCommand::Draft:
    case CliCommand::Browser:
    case CliCommand::Share:
    case CliCommand::New:
    case CliCommand::Ls:
    case CliCommand::Send:
      return {};
    case CliCommand::Bot:
      break;
    default:
      return std::unexpected(
          std::string("--machine takes session, draft, issue, browser, share and bot commands"));
  }
  {
    // The commands that would otherwise go to the calling bot.
    const bool own = path == "bot routine add" || path.starts_with("bot library ");
    if (const CLI::Option* bot = leaf->get_option_no_throw("--bot");
        own && bot && bot->count() == 0) {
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
    if (!tree.find(next)) raise_usage_error("unrecognized subcommand '" + args[i] + "'");
    path = next;
  }
  CLI::App* target = path.empty() ? &tree.root() : tree.find(path);
  std::string prev = "nolm";
  if (auto parent = parent_of(path); !path.empty() && !parent.empty()) prev += " " + parent;
  std::cout << (path.empty() ? target->help() : target->help(prev));
  return 0;
}

// The words after the command's path put in the order its parser reads
// them, by the command itself.
void arrange_words(Tree& tree, std::vector<std::string>& args) {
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
  if (auto arrange = tree.node(leaf).arrange) arrange(*leaf, path, args, i);
}

// What one try of the line gave: the parser's own end (help, version, a
// usage error) with its exit status, or the command's result.
struct ParserEnd {
  int status;
};
using LineOutcome = std::variant<ParserEnd, Result<void>>;

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "nolm: %s\n", message.c_str());
  return 1;
}

}  // namespace

std::span<const std::string_view> cli_command_words() { return kCommandWords; }

std::optional<CliCommand> cli_command_of(std::string_view path) {
  const std::string_view top = path.substr(0, path.find(' '));
  for (size_t i = 0; i < std::size(kCommandWords); ++i) {
    if (kCommandWords[i] == top) return static_cast<CliCommand>(i);
  }
  return std::nullopt;
}

void raise_usage_error(std::string_view message) {
  std::fflush(stdout);
  std::cerr << "error: " << message << "\n\nUsage: nolm [OPTIONS] SUBCOMMAND\n\n"
            << "For more information, try '--help'.\n";
  std::cerr.flush();
  std::exit(2);
}

std::vector<std::string> command_paths() {
  Paths paths;
  declare_tree(paths);
  return std::move(paths.paths);
}

std::vector<std::string> hidden_subcommand_names() {
  Tree tree(false);
  std::vector<std::string> names;
  for (CLI::App* sub : tree.root().get_subcommands({})) {
    if (sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

void read_command_tree(const std::function<void(CLI::App& root)>& read) {
  Tree tree(false);
  read(tree.root());
}

namespace {

// The line run with `tree`. Nothing, before anything is printed, when it
// shows a help page or a usage error and `tree` is not whole: the caller
// runs it again with one that is.
std::optional<LineOutcome> run_line(Tree& tree, std::vector<std::string> args,
                                    const std::optional<std::string>& machine) {
  CLI::App& root = tree.root();
  if (args.empty() && !machine) {
    if (!tree.whole()) return std::nullopt;
    print_help_error(&root, "");
    return ParserEnd{2};
  }
  if (std::string path; help_word(tree, args, path) && !tree.whole()) return std::nullopt;
  if (auto shown = run_help(tree, args)) return ParserEnd{*shown};
  // Taking arguments of its own, it shows its help only when given none.
  if (CLI::App* bare = args.size() == 1 ? tree.find(args[0]) : nullptr;
      bare && tree.node(bare).own_words) {
    if (!tree.whole()) return std::nullopt;
    print_help_error(bare, args[0]);
    return ParserEnd{2};
  }
  arrange_words(tree, args);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root.parse(reversed);
  } catch (const CLI::CallForVersion& e) {
    return ParserEnd{root.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    if (!tree.whole()) return std::nullopt;
    int status = root.exit(e, std::cout, std::cerr);
    return ParserEnd{status == 0 ? 0 : 2};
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
    return ParserEnd{2};
  }
  if (machine) {
    if (auto allowed = check_machine(leaf, node.path); !allowed) return LineOutcome(allowed);
    set_target_machine(*machine);
  }
  if (node.kind != Kind::Run)
    return LineOutcome(
        Result<void>(std::unexpected(node.path + " is not available in this build yet.")));
  return LineOutcome(tree.runs.at(leaf)());
}

}  // namespace

Result<void> run_cli_command(int argc, const char* const* argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::optional<std::string> machine = take_machine(args);
  bool long_help = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help") long_help = true;
  }
  std::optional<LineOutcome> outcome;
  {
    Tree named(long_help, &args, Others::Left);
    outcome = run_line(named, args, machine);
  }
  if (!outcome) {
    Tree tree(long_help, &args);
    outcome = run_line(tree, std::move(args), machine);
  }
  if (const auto* end = std::get_if<ParserEnd>(&*outcome)) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::exit(end->status);
  }
  return std::get<Result<void>>(std::move(*outcome));
}

int cli_main(int argc, const char* const* argv) {
  Result<void> done = run_cli_command(argc, argv);
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace nolm::cli
