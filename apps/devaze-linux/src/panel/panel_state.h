#pragma once
// What the panel's screens derive from the model, Qt-free.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/model.h"

namespace nolm::devaze {

// The status dot of a session: #FFD23F while it works, #E5C057 while it
// waits on the user, none otherwise.
std::optional<uint32_t> session_dot_colour(const Devaze& model, const std::string& session_id);

// The draft's rows: a run of attachments is one row, every other piece a
// row of its own; pending pieces are skipped and break no run.
std::vector<std::vector<uint64_t>> draft_row_groups(const std::vector<DraftPiece>& pieces);

// Whether the send button acts: not while sending, and with a piece or
// typed text that trims to something.
bool send_allowed(const Devaze& model);

// The height of the ask view's scroll area and waiting list.
float ask_list_height(float work_area_height);

// An image shown inside a box with its aspect kept, small ones scaled up;
// a zero side counts as 1 for the scale and stays zero.
struct PreviewSize {
  float w = 0, h = 0;
  friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};
PreviewSize fit_preview(ImageSize size, float box_w, float box_h);
// The one-attachment card's box and the chips' box.
inline constexpr float kCardPreviewW = 144, kCardPreviewH = 72;
inline constexpr float kChipPreviewW = 112, kChipPreviewH = 56;

// One row of the task switcher: the bot's name and face for a bot's
// session (busy while it works), else the title, the project folder's name
// and the status dot.
struct SwitcherEntry {
  std::string key;
  std::string title;
  std::string subtitle;
  std::optional<Bot> bot;
  std::optional<uint32_t> dot;
  bool busy = false;
  friend bool operator==(const SwitcherEntry&, const SwitcherEntry&) = default;
};
std::vector<SwitcherEntry> switcher_entries(const Devaze& model,
                                            std::chrono::system_clock::time_point now);
// The highlighted row's key: the session the composer sends to.
std::optional<std::string> switcher_selected(const Devaze& model);
// The list's scroll offset that shows row `index` (rows 32 px, 2 apart, in
// a list at most 174 high with 6 below).
float switcher_scroll_for(size_t index);
// The stack cards under an ask: none for one waiting session, one for two,
// two for more.
size_t stack_card_count(size_t waiting_sessions);

// Where the keyboard goes this frame (a focus request, 255 for none).
// A pending request always wins. Past the first frame, a card coming up
// takes the keyboard to the panel and a card going away gives it to the
// composer, or to the panel while dictation starts or records; `had_ask`
// remembers the last frame's card and a flash freezes it.
inline constexpr uint8_t kNoFocusRequest = 255;
uint8_t sync_panel_focus(std::optional<bool>& had_ask, uint8_t pending, bool flash, bool ask_shown,
                         bool recording);

}  // namespace nolm::devaze
