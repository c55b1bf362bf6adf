#pragma once
// One command of the tree as its group file declares it: each cli/<group>.cpp
// adds its commands, in help order, beside the bodies they run, and root.cpp
// builds the tree from them. Also the small helpers for declaring arguments.
// CLI11 stays in the files that declare options.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nolm::cli {

// How a parsed line of one command runs.
using Runner = std::function<Result<void>()>;
// Adds a command's arguments to it and gives how a parsed line runs.
using Declare = Runner (*)(CLI::App& app);
// Puts the words after a command's path (`args` from `first` on) in the
// order its parser reads them, before the line is parsed.
using Arrange = void (*)(CLI::App& app, std::string_view path, std::vector<std::string>& args,
                         size_t first);

struct Command {
  // Its words from the root: "bot routine add".
  std::string_view path;
  // The line its parent's help lists for it.
  std::string_view about;
  // Left out of its parent's help.
  bool hidden = false;
  // Words of its own beside any subcommands: it is no group, and given
  // alone on the line it shows its help.
  bool own_words = false;
  // Rearranges its words before the line is parsed.
  Arrange arrange = nullptr;
  // None for a group. Only the commands a line names are declared whole.
  Declare declare = nullptr;
};

// Where the group files declare their commands, in the order of the help.
class Commands {
 public:
  virtual void add(const Command& command) = 0;

 protected:
  ~Commands() = default;
};

CLI::Option* option(CLI::App& app, const char* name, std::string_view help);
CLI::Option* flag(CLI::App& app, const char* name, std::string_view help);

// The value given, or nothing.
std::optional<std::string> value_of(CLI::Option* option);
std::optional<std::filesystem::path> path_of(CLI::Option* option);

// The option with this name ("--json", "-i"), positionals aside.
const CLI::Option* named_option(CLI::App& app, const std::string& name);

// The STATE argument of the commands that turn something on or off.
CLI::Option* on_off(CLI::App& app);

inline constexpr std::string_view kJsonHelp = "One JSON array, for reading with a program";

}  // namespace nolm::cli
