/*
 * Thin helpers over CLI11 for the command files. The declaring ones return the CLI11 option
 * itself, and value_of and path_of read it later, once the line has been parsed.
 */
#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace nolm::cli {

// No variable is bound here: the parsed text stays in the option and is read through the returned
// pointer.
CLI::Option* option(CLI::App& app, const char* name, std::string_view help) {
  return app.add_option(name)->description(std::string(help));
}

CLI::Option* flag(CLI::App& app, const char* name, std::string_view help) {
  return app.add_flag(name)->description(std::string(help));
}

std::optional<std::string> value_of(CLI::Option* option) {
  // Tells an option left off from one given with an empty value.
  if (option->count() == 0) return std::nullopt;
  return option->as<std::string>();
}

std::optional<std::filesystem::path> path_of(CLI::Option* option) {
  if (option->count() == 0) return std::nullopt;
  return std::filesystem::path(option->as<std::string>());
}

const CLI::Option* named_option(CLI::App& app, const std::string& name) {
  for (const CLI::Option* opt : app.get_options())
    if (!opt->get_positional() && opt->check_name(name)) return opt;
  return nullptr;
}

CLI::Option* on_off(CLI::App& app) {
  // Its words are its help: the value name lists them.
  return option(app, "state", "")
      ->type_name("STATE")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
}

}  // namespace nolm::cli
