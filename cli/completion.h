#pragma once
// Shell completion scripts written from the command tree: bash, elvish,
// fish, powershell and zsh. Every text of the tree goes into a script in
// that shell's literal form, so loading a script runs nothing of its texts.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace nolm::cli {

inline const std::vector<std::string> kCompletionShells = {"bash", "elvish", "fish", "powershell",
                                                           "zsh"};

// What an option's value or a positional may be: one of a set, a file, or
// anything (nothing offered).
struct CompletionValue {
  std::vector<std::string> values;
  bool path = false;
};

struct CompletionOption {
  std::string name;        // "--json"
  std::string short_name;  // "-h", or empty
  std::string help;
  bool takes_value = false;
  CompletionValue value;
};

struct CompletionCommand {
  std::string name;
  std::string about;
  std::vector<CompletionOption> options;
  std::vector<CompletionValue> positionals;
  std::vector<CompletionCommand> subcommands;
};

// The script for `shell` (one of kCompletionShells) completing `root`.
std::string completion_script(const CompletionCommand& root, std::string_view shell);

// `completion SHELL`, which prints the script of the whole tree.
void declare_completion(Commands& commands);

}  // namespace nolm::cli
