#pragma once
// The `bot` commands: making, listing, messaging, renaming and deleting
// bots, their routines and their Library, one request each.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

// A colour name or a hue in degrees; a number that is not finite stays
// one and travels as null.
Result<double> colour_to_hue(std::string_view colour);

struct NewBot {
  std::string name;
  std::optional<std::string> shape;
  std::optional<std::string> colour;
};
Result<void> run_bot_new(const NewBot& args);
Result<void> run_bot_ls(bool json);
Result<void> run_bot_send(const std::string& bot, const std::string& prompt, bool ask);
Result<void> run_bot_rename(const std::string& bot, const std::string& name);
Result<void> run_bot_rm(const std::string& bot);

struct RoutineAdd {
  std::string name;
  std::string prompt;
  std::optional<std::string> every, at, days, check, bot;
};
Result<void> run_routine_add(const RoutineAdd& args);
Result<void> run_routine_ls(const std::optional<std::string>& bot, bool json);
enum class RoutineVerb { Pause, Resume, Rm, Run };
Result<void> run_routine_verb(RoutineVerb verb, const std::string& routine);

Result<void> run_library_add(const std::string& target, const std::optional<std::string>& title,
                             const std::optional<std::string>& bot);
Result<void> run_library_ls(const std::optional<std::string>& bot, bool json);
Result<void> run_library_rm(const std::string& item, const std::optional<std::string>& bot);

// The `bot` group, its routines and its Library, in help order.
void declare_bots(Commands& commands);

}  // namespace nolm::cli
