#include "panel/choices.h"

#include <cmath>

namespace nolm::devaze {

std::vector<const Model*> visible_models(const std::vector<Model>& models,
                                         std::string_view current_id) {
  std::vector<const Model*> shown;
  for (const Model& model : models) {
    if (!model.secondary.value_or(false) || model.id == current_id) shown.push_back(&model);
  }
  return shown;
}

bool stance_allowed(std::string_view harness, std::string_view stance) {
  if (harness == "pi") return false;
  if (harness == "fx" || harness == "grok" || harness == "codex") {
    return stance == "manual" || stance == "auto" || stance == "bypassPermissions";
  }
  return true;
}

FitDecision fit_to_content(float content_width, float content_height, float window_width,
                           float window_height, bool height_only) {
  FitDecision fit{false, std::ceil(content_width), std::ceil(content_height)};
  bool height_moved = std::fabs(fit.height - window_height) > 1;
  bool width_moved = !height_only && std::fabs(fit.width - window_width) > 1;
  fit.resize = height_moved || width_moved;
  if (height_only) fit.width = window_width;
  return fit;
}

}  // namespace nolm::devaze
