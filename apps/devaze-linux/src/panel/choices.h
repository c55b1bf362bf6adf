#pragma once
// Which models and stances the composer's menus offer, and when a window
// follows its content's size.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/records.h"

namespace nolm::devaze {

// Models in list order, secondary ones only when they are the one in use.
std::vector<const Model*> visible_models(const std::vector<Model>& models,
                                         std::string_view current_id);

bool stance_allowed(std::string_view harness, std::string_view stance);

// What a new task takes from the composer's remembered choices: the model
// (empty when the harness has none), its effort, the stance the harness
// accepts and whether the project gets a worktree.
std::string model_for_harness(const std::string& harness,
                              const std::map<std::string, std::string>& models,
                              const std::map<std::string, std::vector<Model>>& model_lists);
std::optional<std::string> effort_for_model(const Model& model,
                                            const std::map<std::string, std::string>& efforts);
std::string effective_stance(std::string_view harness, const std::string& stance);
bool worktree_on(const std::optional<std::string>& project,
                 const std::map<std::string, bool>& worktreeByProject);

// Whether a window of the current size is resized to the laid-out content:
// the content is rounded up to whole pixels and only a difference of more
// than 1 px counts, so a window never chases sub-pixel layout changes. The
// panel follows the height alone.
struct FitDecision {
  bool resize = false;
  float width = 0, height = 0;  // the rounded content size
};
FitDecision fit_to_content(float content_width, float content_height, float window_width,
                           float window_height, bool height_only);

}  // namespace nolm::devaze
