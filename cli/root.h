#pragma once
// The `nolm` command line: the root with its version, help texts and the
// global --machine option, the tree built from the commands each group file
// declares (cli/command.h), and one run of it.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace CLI {
class App;
}  // namespace CLI

namespace nolm::cli {

// The client's own version, apart from the app's.
inline constexpr std::string_view kClientVersion = "0.22.1";

// The top-level command a line chose, in the tree's declaration order.
enum class CliCommand {
  Session,
  Issue,
  Draft,
  Bot,
  Secret,
  Browser,
  Video,
  Image,
  Share,
  Upload,
  Transcription,
  Machine,
  Server,
  Login,
  Logout,
  Update,
  Skill,
  Completion,
  New,
  Ls,
  Send,
  Setup,
  Serve,
  Service,
  Tunnel,
};
// The top-level word of each kind ("session", …, "tunnel"), in that order.
std::span<const std::string_view> cli_command_words();
// The kind of a command path ("bot routine add" is Bot); none for a word
// that names no top-level command.
std::optional<CliCommand> cli_command_of(std::string_view path);

// One run: parse, apply the --machine rule, dispatch, and the handler's
// result. What the parser reports itself (help, version, a usage error)
// ends the process at once with its status: 0, or 2.
Result<void> run_cli_command(int argc, const char* const* argv);

// The run's exit status: 0 done, 1 a failed command ("nolm: " and the
// message on standard error).
int cli_main(int argc, const char* const* argv);

// Prints `message` as a usage error of the root command and ends the process
// with status 2.
[[noreturn]] void raise_usage_error(std::string_view message);

// The top-level commands left out of the root's help, in tree order.
std::vector<std::string> hidden_subcommand_names();

// Every command's path ("bot routine add"), hidden ones too, in tree order.
std::vector<std::string> command_paths();

// The whole tree, as a help page shows it, handed to `read`.
void read_command_tree(const std::function<void(CLI::App& root)>& read);

}  // namespace nolm::cli
