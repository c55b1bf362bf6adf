/*
 * Turns the raw choices of a new task into the texts and lists the composer bar draws. It keeps no
 * state: each call reads the given `ComposerChoices` afresh. `bar_labels` gathers the chips'
 * texts, and the model and stance helpers it uses also serve the menus, so a chip and its menu
 * follow the same rules. The returned model and agent pointers point into the choices passed in
 * and last only as long as those lists stay unchanged.
 */
#include "panel/composer_labels.h"

#include "panel/choices.h"

namespace nolm::devaze {

std::string effort_label(std::string_view effort) {
  if (effort == "low") return "Low";
  if (effort == "medium") return "Medium";
  if (effort == "high") return "High";
  if (effort == "xhigh") return "Extra High";
  if (effort == "max") return "Max";
  if (effort == "ultra") return "Ultra";
  return std::string(effort);
}

std::string stance_label(std::string_view stance) {
  for (const auto& s : kStances)
    if (stance == s.value) return s.label;
  return "Auto";
}

std::string current_model(const ComposerChoices& composer) {
  return model_for_harness(composer.harness, composer.models, composer.model_lists);
}

// Null when the harness has no model list or the current id is not in it; `bar_labels` then shows
// "Default" and no effort.
const Model* chosen_model(const ComposerChoices& composer) {
  auto list = composer.model_lists.find(composer.harness);
  if (list == composer.model_lists.end()) return nullptr;
  const std::string id = current_model(composer);
  for (const Model& m : list->second)
    if (m.id == id) return &m;
  return nullptr;
}

std::vector<const Model*> menu_models(const ComposerChoices& composer) {
  auto list = composer.model_lists.find(composer.harness);
  if (list == composer.model_lists.end()) return {};
  // The current model's id goes along as well, so the filter knows which model is in use.
  return visible_models(list->second, current_model(composer));
}

std::vector<const Agent*> shown_agents(const ComposerChoices& composer) {
  std::vector<const Agent*> out;
  for (const Agent& a : composer.agents)
    if (a.available) out.push_back(&a);
  return out;
}

std::vector<StanceEntry> allowed_stances(const ComposerChoices& composer) {
  std::vector<StanceEntry> out;
  for (const auto& s : kStances)
    if (stance_allowed(composer.harness, s.value)) out.push_back(s);
  return out;
}

BarLabels bar_labels(const ComposerChoices& composer) {
  BarLabels labels;
  // The harness's raw name stands until a matching agent gives its label. Availability is not
  // checked, so an agent without a chip in the menu can still be named here.
  labels.agent = composer.harness;
  for (const Agent& a : composer.agents) {
    if (a.harness != composer.harness) continue;
    labels.agent = a.label;
    break;
  }
  const Model* model = chosen_model(composer);
  labels.model = model ? model->label : "Default";
  if (model) {
    if (auto effort = effort_for_model(*model, composer.efforts))
      labels.effort = effort_label(*effort);
  }
  labels.stance = stance_label(effective_stance(composer.harness, composer.stance));
  // Stays "Project" when none is chosen and also when the chosen path is not in the list.
  labels.project = "Project";
  if (composer.project) {
    for (const Project& p : composer.projects) {
      if (p.path != *composer.project) continue;
      labels.project = p.name;
      break;
    }
  }
  labels.worktree = worktree_on(composer.project, composer.worktreeByProject);
  labels.stance_chip = allowed_stances(composer).size() >= 2;
  return labels;
}

}  // namespace nolm::devaze
