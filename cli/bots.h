#pragma once
// The `bot` commands: making, listing, messaging, renaming and deleting
// bots, their routines and their Library, one request each.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

// A colour name or a hue in degrees; a number that is not finite stays
// one and travels as null.
Result<double> colour_to_hue(std::string_view colour);

// The parsed `bot` subcommand: the declarations build one and hand it to
// run_bot_command.
struct NewBot {
  std::string name;
  std::optional<std::string> shape;
  std::optional<std::string> colour;
};
struct BotLs {
  bool json = false;
};
struct BotSend {
  std::string bot;
  std::string prompt;
  bool ask = false;
};
struct BotRename {
  std::string bot;
  std::string name;
};
struct BotArg {
  std::string bot;
};

namespace routine {
struct AddArgs {
  std::string name;
  std::string prompt;
  std::optional<std::string> every, at, days, check, bot;
};
struct LsArgs {
  std::optional<std::string> bot;
  bool json = false;
};
struct RoutineArg {
  std::string routine;
};
struct Pause : RoutineArg {};
struct Resume : RoutineArg {};
struct Rm : RoutineArg {};
struct Run : RoutineArg {};
}  // namespace routine
using RoutineCommand = std::variant<routine::AddArgs, routine::LsArgs, routine::Pause,
                                    routine::Resume, routine::Rm, routine::Run>;

namespace library {
struct AddArgs {
  std::string target;
  std::optional<std::string> title;
  std::optional<std::string> bot;
};
struct LsArgs {
  std::optional<std::string> bot;
  bool json = false;
};
struct RmArgs {
  std::string item;
  std::optional<std::string> bot;
};
}  // namespace library
using LibraryCommand = std::variant<library::AddArgs, library::LsArgs, library::RmArgs>;

using BotCommand =
    std::variant<NewBot, BotLs, BotSend, BotRename, BotArg, RoutineCommand, LibraryCommand>;

// One request for the subcommand, its answer printed.
Result<void> run_bot_command(const BotCommand& command);

// The `bot` group, its routines and its Library, in help order.
void declare_bots(Commands& commands);

}  // namespace nolm::cli
