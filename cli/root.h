#pragma once
// The `nolm` command line: the root with its version, help texts and the
// global --machine option, the tree built from the commands each group file
// declares (cli/command.h), and one run of it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace nolm::cli {

// The client's own version, apart from the app's.
inline constexpr std::string_view kClientVersion = "0.22.1";

// One run: parse, apply the --machine rule, dispatch. Gives the exit status:
// 0 done (and help or version), 1 a failed command ("nolm: " and the message
// on standard error), 2 a usage error.
int cli_main(int argc, const char* const* argv);

// Prints `message` as a usage error of the root command and ends the process
// with status 2.
[[noreturn]] void usage_error(std::string_view message);

// The top-level commands left out of the root's help, in tree order.
std::vector<std::string> hidden_subcommand_names();

// Every command's path ("bot routine add"), hidden ones too, in tree order.
std::vector<std::string> command_paths();

// The whole tree, as a help page shows it, handed to `read`.
void read_command_tree(const std::function<void(CLI::App& root)>& read);

}  // namespace nolm::cli
