/*
 * Works out what the panel's screens show and where the keyboard goes, without building any
 * elements. Apart from sync_panel_focus, which updates the caller's record of the last frame, the
 * functions only read what they are given. They can therefore be called again on each frame.
 */
#include "panel/panel_state.h"

#include <algorithm>

#include "base/unicode.h"

#include <filesystem>

namespace nolm::devaze {

// Waiting outranks working: a session in progress that also waits on the user gets the waiting
// colour. A waiting session gets its dot even when it is not in the session list.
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
    // Skipping leaves previous_file as it was, so an excluded piece between two files does not
    // split their row. Text 1, files 2 and 3 and text 4 give {1}, {2, 3}, {4}.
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
  if (model.sending.busy) return false;
  return !model.draft.pieces.empty() ||
         !trim_white_space(model.draft.composer_input->text()).empty();
}

float ask_list_height(float work_area_height) {
  // A work area of 400 gives 280, one of 800 is capped at 420 and one of 200 is raised to 120.
  return std::max(120.0f, std::min(420.0f, work_area_height - 120));
}

PreviewSize fit_preview(ImageSize size, float box_w, float box_h) {
  const float w = float(size.first), h = float(size.second);
  // The smaller scale wins so that both sides fit: 800 by 600 in a 144 by 72 box compares 0.18
  // with 0.12 and gives 96 by 72.
  const float s = std::min(box_w / std::max(w, 1.0f), box_h / std::max(h, 1.0f));
  return {w * s, h * s};
}

std::vector<SwitcherEntry> switcher_entries(const Devaze& model,
                                            std::chrono::system_clock::time_point now) {
  std::vector<SwitcherEntry> entries;
  for (const Session* s : model.visible_sessions(now)) {
    SwitcherEntry e;
    e.key = s->sessionId;
    auto bot = std::find_if(model.bots.begin(), model.bots.end(),
                            [&](const Bot& b) { return b.path == s->cwd; });
    if (bot != model.bots.end()) {
      e.title = bot->name;
      e.bot = *bot;
      e.busy = s->status == "in_progress";
    } else {
      e.title = s->title;
      std::string last = std::filesystem::path(s->projectPath).filename().string();
      // A path ending in a slash has an empty filename, so "/home/me/app/" takes "app" from its
      // parent path instead.
      if (last.empty() && !s->projectPath.empty())
        last = std::filesystem::path(s->projectPath).parent_path().filename().string();
      if (is_valid_utf8(last)) e.subtitle = last;
      e.dot = session_dot_colour(model, s->sessionId);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> switcher_selected(const Devaze& model) {
  if (auto* existing = std::get_if<target::Existing>(&model.target)) return existing->session_id;
  return std::nullopt;
}

float switcher_scroll_for(size_t index) {
  constexpr float kRow = 32, kGap = 2, kList = 174, kBottom = 6;
  // The bottom edge of the row. Index 4 ends at 168, which just fits, so the offset is 0; index 5
  // ends at 202 and needs 34.
  const float bottom = float(index) * (kRow + kGap) + kRow;
  return std::max(0.0f, bottom - (kList - kBottom));
}

size_t stack_card_count(size_t waiting_sessions) {
  return waiting_sessions < 2 ? 0 : std::min<size_t>(waiting_sessions - 1, 2);
}

uint8_t sync_panel_focus(std::optional<bool>& had_ask, uint8_t pending, bool flash, bool ask_shown,
                         bool recording) {
  // An empty had_ask equals neither true nor false, so the first frame passes this test and is
  // recorded. A flash returns before the update, so an ask that comes or goes meanwhile is noticed
  // once the flash ends.
  if (flash || had_ask == ask_shown) return pending;
  const bool first = !had_ask;
  had_ask = ask_shown;
  if (pending != kNoFocusRequest || first) return pending;
  return ask_shown || recording ? 2 : 0;
}

}  // namespace nolm::devaze
