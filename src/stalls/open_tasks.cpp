/*
 * Picks the tasks whose project path matches and turns each into a label; a task titled Fix with
 * id a1 gives "Fix" (a1).
 */
#include "stalls/open_tasks.h"

#include "bots/session_notes.h"

namespace nolm::stalls {

std::vector<std::string> open_task_labels(std::span<const records::SessionIndexItem> tasks,
                                          std::string_view project_path) {
  std::vector<std::string> labels;
  for (const auto& task : tasks) {
    if (!bots::same_path(task.project_path, project_path)) continue;
    labels.push_back("\"" + task.title + "\" (" + task.session_id + ")");
  }
  return labels;
}

}  // namespace nolm::stalls
