/*
 * Settles the composer's choices by falling back from a remembered value to a default when the
 * remembered one is not offered, and decides when a window must resize. The functions keep no
 * state; effective_stance builds on stance_allowed, and model_for_harness on default_model.
 */
#include "panel/choices.h"

#include <algorithm>
#include <cmath>

namespace nolm::devaze {

std::vector<const Model*> visible_models(const std::vector<Model>& models,
                                         std::string_view current_id) {
  std::vector<const Model*> shown;
  for (const Model& model : models) {
    // The pointers lead into models, so that vector must outlive the result and stay unchanged.
    if (!model.secondary.value_or(false) || model.id == current_id) shown.push_back(&model);
  }
  return shown;
}

bool stance_allowed(std::string_view harness, std::string_view stance) {
  if (harness == "pi") return false;
  if (harness == "fx" || harness == "grok" || harness == "codex") {
    return stance == "manual" || stance == "auto" || stance == "bypassPermissions";
  }
  // A harness not named above accepts any stance string, even an unknown one.
  return true;
}

namespace {

std::optional<std::string> default_model(std::string_view harness) {
  if (harness == "claude_code") return "opus";
  if (harness == "codex") return "gpt-6.1-sol";
  if (harness == "grok") return "grok-4.7";
  return std::nullopt;
}

}  // namespace

std::string model_for_harness(const std::string& harness,
                              const std::map<std::string, std::string>& models,
                              const std::map<std::string, std::vector<Model>>& model_lists) {
  const auto fallback = default_model(harness);
  std::string candidate = fallback.value_or("");
  if (auto it = models.find(harness); it != models.end()) candidate = it->second;
  auto list = model_lists.find(harness);
  // With no list to check against, the candidate is returned unchecked.
  if (list == model_lists.end() || list->second.empty()) return candidate;
  auto listed = [&](const std::string& id) {
    return std::any_of(list->second.begin(), list->second.end(),
                       [&](const Model& m) { return m.id == id; });
  };
  if (listed(candidate)) return candidate;
  // A harness without a default gives up here; the others try the default and then the first
  // listed model.
  if (!fallback) return "";
  if (listed(*fallback)) return *fallback;
  return list->second.front().id;
}

std::optional<std::string> effort_for_model(const Model& model,
                                            const std::map<std::string, std::string>& efforts) {
  const auto& offered = model.efforts;
  if (offered.empty()) return std::nullopt;
  auto has = [&](const std::string& e) {
    return std::find(offered.begin(), offered.end(), e) != offered.end();
  };
  if (auto it = efforts.find(model.id); it != efforts.end() && has(it->second)) return it->second;
  if (model.defaultEffort && has(*model.defaultEffort)) return model.defaultEffort;
  // Neither a remembered nor a default effort fits. Without "high" the last one offered is taken,
  // which exists because an empty list returned early.
  if (has("high")) return "high";
  return offered.back();
}

std::string effective_stance(std::string_view harness, const std::string& stance) {
  if (stance_allowed(harness, stance)) return stance;
  // For codex, "plan" becomes "manual" and another refused stance becomes "auto". "pi" has every
  // stance refused, so it ends at "bypassPermissions" whatever was asked.
  if (harness == "fx" || harness == "codex") return stance == "plan" ? "manual" : "auto";
  if (harness == "grok") return stance == "plan" ? "manual" : "bypassPermissions";
  return "bypassPermissions";
}

bool worktree_on(const std::optional<std::string>& project,
                 const std::map<std::string, bool>& worktreeByProject) {
  if (!project || worktreeByProject.empty()) return true;
  auto it = worktreeByProject.find(*project);
  // A project without an entry counts as on, so only a stored false turns it off.
  return it == worktreeByProject.end() || it->second;
}

FitDecision fit_to_content(float content_width, float content_height, float window_width,
                           float window_height, bool height_only) {
  // Content 300.2 high becomes 301, which a 300 px window ignores; 301.2 becomes 302 and resizes
  // it.
  FitDecision fit{false, std::ceil(content_width), std::ceil(content_height)};
  bool height_moved = std::fabs(fit.height - window_height) > 1;
  bool width_moved = !height_only && std::fabs(fit.width - window_width) > 1;
  fit.resize = height_moved || width_moved;
  // The window's own width is handed back, so applying the result leaves the width as it was.
  if (height_only) fit.width = window_width;
  return fit;
}

}  // namespace nolm::devaze
