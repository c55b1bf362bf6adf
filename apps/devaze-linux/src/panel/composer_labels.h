#pragma once
// What the composer bar shows of the new-task choices: the chips' texts,
// the stance table and the labels of efforts and stances. Qt-free.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/composer.h"

namespace nolm::devaze {

struct StanceEntry {
  const char* value;
  const char* label;
};
// In the stance menu's order.
inline constexpr std::array<StanceEntry, 4> kStances{{{"bypassPermissions", "Bypass permissions"},
                                                      {"manual", "Ask every time"},
                                                      {"plan", "Plan"},
                                                      {"auto", "Auto"}}};

// "low" → "Low", …; any other text unchanged.
std::string effort_label(std::string_view effort);
// The table's label; "Auto" for a stance not in it.
std::string stance_label(std::string_view stance);

// The model of the current harness's list that a new task would use.
const Model* chosen_model(const ComposerChoices& composer);
std::string current_model(const ComposerChoices& composer);
// The models the model menu lists for the current harness.
std::vector<const Model*> menu_models(const ComposerChoices& composer);
// The agents that get a chip: the available ones, in list order.
std::vector<const Agent*> shown_agents(const ComposerChoices& composer);
// The stances the current harness accepts, in table order.
std::vector<StanceEntry> allowed_stances(const ComposerChoices& composer);

struct BarLabels {
  std::string agent;
  std::string model;
  std::optional<std::string> effort;
  std::string stance;
  std::string project;
  bool worktree = true;
  bool stance_chip = true;
  friend bool operator==(const BarLabels&, const BarLabels&) = default;
};
BarLabels bar_labels(const ComposerChoices& composer);

// Where the effort list of the i-th listed model stands in the model menu.
inline float effort_list_top(size_t index) { return 34 + 26 * float(index); }

}  // namespace nolm::devaze
