#pragma once
// The composer's choices for a new task and the lists they are picked
// from (the projects and agents loaded together, the models once per
// harness), with the bar's menus and the keyboard's next place. Qt-free.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/calls.h"
#include "server/records.h"

namespace nolm::devaze {

struct ComposerChoices {
  std::string harness = "claude_code";
  std::string stance = "auto";
  std::map<std::string, std::string> models;
  std::map<std::string, std::string> efforts;
  std::map<std::string, bool> worktreeByProject;
  std::vector<Project> projects;
  std::vector<Agent> agents;
  std::map<std::string, std::vector<Model>> model_lists;
  std::optional<std::string> project;  // a project path
  uint8_t open_menu = 255;
  // The model row under the pointer, whose efforts the model menu shows
  // (NAMES.md: `hovered_model`).
  std::optional<std::string> effort_menu_model;
  bool picker_open = false;
  bool task_list_open = false;
  // The task list row to scroll into view.
  std::optional<size_t> task_list_scroll_to;
  // Where the keyboard goes next: 0 the composer's input, 1 the task
  // search, 2 the panel, 3 the current answer box; 255 nowhere.
  uint8_t focus_request = 255;
};

// The composer bar's menus (`ComposerChoices::open_menu`).
inline constexpr uint8_t kModelMenu = 0, kProjectMenu = 1, kStanceMenu = 2, kNoMenu = 255;

// The answers of list_projects and agent_availability, each applied when it
// comes: an answer that failed or does not read as its list counts as an
// empty list.
// The chosen project stays while listed, else the only one, else the one
// chosen last (the later on a tie); the harness stays while its agent is
// available, else the first available one's, else stays.
void apply_project_list(ComposerChoices& composer, const AppAnswer& projects);
void apply_agent_list(ComposerChoices& composer, const AppAnswer& agents);
// A list_models answer stored under the harness asked; a failed or
// unreadable one changes nothing. True when stored.
bool apply_model_list(ComposerChoices& composer, const std::string& harness,
                      const AppAnswer& models);

// The composer's remembered choices from the preferences file.
ComposerChoices load_composer_choices();

}  // namespace nolm::devaze
