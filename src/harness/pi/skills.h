#pragma once
// The skills kept in the known skill folders of a project folder and of the
// home folder, as slash commands: each skill is a folder holding "SKILL.md".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/claude_code/commands.h"  // SlashCommand

namespace nolm::pi {

using claude_code::SlashCommand;

// Blocks on the file system. The first folder with a skill of a name wins;
// within a folder, skills come sorted by name. Never fails: what cannot be
// read is passed over. The home folder is the current user's.
std::vector<SlashCommand> list_skill_commands(const std::filesystem::path& folder);
// The same with the home folder given; none searches the project only.
std::vector<SlashCommand> list_skill_commands(const std::filesystem::path& folder,
                                              const std::optional<std::filesystem::path>& home);

// One entry of a skill folder, or none when it is no readable skill. A
// symbolic link counts only when it leads into one of `roots` (canonical).
std::optional<SlashCommand> read_skill_entry(const std::vector<std::filesystem::path>& roots,
                                             const std::filesystem::directory_entry& entry);

// The "description" of a SKILL.md's front matter, unshortened.
std::string skill_description(std::string_view text);

// list_skill_commands on the blocking pool; the empty list when that job fails.
boost::asio::awaitable<std::vector<SlashCommand>> scan_skill_commands(std::filesystem::path folder);

}  // namespace nolm::pi
