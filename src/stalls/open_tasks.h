#pragma once
// How a bot's open tasks are named in the note that warns a new task of
// other bots' work in its project.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_index_item.h"

namespace nolm::stalls {

// For each task of the project (projectPath the same path), in the given
// order: its title in double quotes, a blank and its id in parentheses.
std::vector<std::string> open_task_labels(std::span<const records::SessionIndexItem> tasks,
                                          std::string_view project_path);

}  // namespace nolm::stalls
