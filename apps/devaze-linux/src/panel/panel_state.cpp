#include "panel/panel_state.h"

#include <algorithm>

#include "base/unicode.h"

namespace nolm::devaze {

std::optional<uint32_t> session_dot_colour(const Devaze& model, const std::string& session_id) {
  const auto keys = model.ordered_group_keys();
  const bool waiting = std::find(keys.begin(), keys.end(), session_id) != keys.end();
  auto found = std::find_if(model.session_list.begin(), model.session_list.end(),
                            [&](const Session& s) { return s.sessionId == session_id; });
  if (found != model.session_list.end() && found->status == "in_progress" && !waiting)
    return 0xFFD23F;
  if (waiting) return 0xE5C057;
  return std::nullopt;
}

std::vector<std::vector<uint64_t>> draft_row_groups(const std::vector<DraftPiece>& pieces) {
  std::vector<std::vector<uint64_t>> groups;
  bool previous_file = false;
  for (const DraftPiece& p : pieces) {
    if (p.excluded) continue;
    const bool file = p.path.has_value();
    if (file && previous_file) {
      groups.back().push_back(p.id);
    } else {
      groups.push_back({p.id});
    }
    previous_file = file;
  }
  return groups;
}

bool send_allowed(const Devaze& model) {
  if (model.sending) return false;
  return !model.draft.pieces.empty() ||
         !trim_white_space(model.draft.composer_input->text()).empty();
}

float ask_list_height(float work_area_height) {
  return std::max(120.0f, std::min(420.0f, work_area_height - 120));
}

}  // namespace nolm::devaze
