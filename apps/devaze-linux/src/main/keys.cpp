// The panel's keys: the request card in front, or the composer.
#include <algorithm>

#include "base/unicode.h"
#include "main/model.h"

namespace nolm::devaze {

// Takes known modifiers off the front one at a time: "ctrl-shift-a" gives control, shift and the
// key "a". The first part that isn't a modifier ends the loop and stays in the key with all that
// follows.
PanelKey panel_key_from(std::string_view keys) {
  PanelKey key;
  // The last part is the key itself; "ctrl--" is Control with "-".
  for (;;) {
    auto dash = keys.find('-');
    if (dash == std::string_view::npos || dash + 1 >= keys.size()) break;
    std::string_view part = keys.substr(0, dash);
    if (part == "ctrl") {
      key.control = true;
    } else if (part == "alt") {
      key.alt = true;
    } else if (part == "shift") {
      key.shift = true;
    } else if (part == "super") {
      key.platform = true;
    } else if (part == "fn") {
      key.function = true;
    } else {
      break;
    }
    keys.remove_prefix(dash + 1);
  }
  key.key = std::string(keys);
  return key;
}

// Says whether the request card has the keys. A panel opened by hovering offers the front request
// whatever the draft holds; otherwise the composer must be untouched, with no pieces, text, open
// list or menu (255 means none) and no dictation.
const AskEntry* Devaze::offered_request() const {
  if (sending.confirmation) return nullptr;
  if (hover.peek_open) return front_request();
  if (!draft.pieces.empty()) return nullptr;
  if (draft.composer_input->text().empty() && !composer.task_list_open &&
      composer.open_menu == 255 && dictation.phase == Dictation::Idle)
    return front_request();
  return nullptr;
}

void Devaze::panel_key_down(const PanelKey& key, bool answer_box_focused,
                            const std::function<void()>& focus_panel) {
  // While a card is offered it takes every key: each path in this block returns, so nothing
  // reaches the composer's keys below.
  if (const AskEntry* front = offered_request()) {
    if (key.key == "escape") {
      after_event([this] { hide_panel(); });
      return;
    }
    if (key.key == "enter") {
      if (!front->is_permission()) {
        // Enter moves a question on but never answers a permission. The entry is copied so that
        // the step doesn't depend on the request list staying as it is.
        AskEntry copy = *front;
        next_question(&copy, focus_panel);
      }
      return;
    }
    // Digits belong to the answer box while it has the focus. Escape and Enter are handled above
    // and work there too.
    if (answer_box_focused) return;
    if (key.control || key.alt || key.shift || key.platform || key.function) return;
    if (key.key.size() != 1 || key.key[0] < '1' || key.key[0] > '9') return;
    // Keys count from 1, so "2" picks options[1]. "0" was refused above, and a number past the
    // last option does nothing.
    const size_t n = size_t(key.key[0] - '0');
    if (const auto* questions = std::get_if<std::vector<Question>>(&front->ask)) {
      if (questions->empty()) return;
      // The page the card shows: a page past the last shows the last.
      const size_t page = std::min(answer.ask_page, questions->size() - 1);
      const Question& q = (*questions)[page];
      if (n > q.options.size()) return;
      update_devaze_input(q.options[n - 1].label, page, q.multiSelect);
      return;
    }
    const Permission& p = std::get<Permission>(front->ask);
    if (n > p.options.size()) return;
    // The option's id is copied, as the request may have left the list by the time this runs.
    after_event([this, id = p.options[n - 1].id] { respond_permission(id); });
    return;
  }
  // The function modifier is in neither test, so holding it changes nothing in the composer's
  // keys.
  const bool control_only = key.control && !key.alt && !key.shift && !key.platform;
  const bool none = !key.control && !key.alt && !key.shift && !key.platform;
  const bool menu = composer.open_menu != 255;
  // Escape closes one layer at a time: the menu, then the task list, then the panel. Control with
  // Escape drops the dictation and hides the panel in one go.
  if (key.key == "escape") {
    if (control_only) {
      after_event([this] {
        cancel_dictation();
        hide_panel();
      });
      return;
    }
    if (!none) return;
    // Plain Escape is ignored while dictation starts or records, so it can't hide the panel in the
    // middle of speech.
    if (dictation.phase == Dictation::Starting || dictation.phase == Dictation::Recording) return;
    if (menu) {
      composer.open_menu = 255;
      redraw();
    } else if (composer.task_list_open) {
      composer.task_list_open = false;
      composer.focus_request = 0;
      redraw();
    } else {
      after_event([this] { hide_panel(); });
    }
    return;
  }
  if (key.key == "enter") {
    if (control_only) {
      after_event([this] { queue_typed_text(); });
    } else if (none && composer.task_list_open) {
      after_event([this] { keep_target_visible(std::nullopt); });
    } else if (none) {
      after_event([this] { send_draft(); });
    }
    return;
  }
  if (key.key == "n" && control_only) {
    after_event([this] { select_session(std::nullopt); });
    return;
  }
  if (key.key == "f" && control_only) {
    composer.task_list_open = true;
    composer.focus_request = 1;
    redraw();
    return;
  }
  // With text in the composer and the list shut, the arrows are not used here.
  if ((key.key == "up" || key.key == "down") && none && !menu &&
      (composer.task_list_open || draft.composer_input->text().empty())) {
    const int step = key.key == "up" ? -1 : 1;
    after_event([this, step] { step_session_pick(step); });
  }
}

// Picks the next session in the visible order. With the list shut, or the target not in it, the
// first one is picked whatever the direction; after that the pick moves by one and stops at the
// ends.
void Devaze::step_session_pick(int step) {
  const auto visible = visible_sessions(std::chrono::system_clock::now());
  std::optional<std::string> pick;
  if (!visible.empty()) {
    std::optional<size_t> current;
    if (auto* existing = std::get_if<target::Existing>(&target);
        existing && composer.task_list_open) {
      for (size_t i = 0; i < visible.size(); ++i)
        if (visible[i]->sessionId == existing->session_id) current = i;
    }
    size_t index = 0;
    if (current) {
      // Signed, so that going up from 0 gives -1 and is clamped to 0. With three sessions, going
      // down from 2 gives 3 and is clamped to 2.
      const long moved = long(*current) + step;
      index = size_t(std::clamp(moved, 0L, long(visible.size()) - 1));
    }
    pick = visible[index]->sessionId;
    composer.task_list_scroll_to = index;
  }
  composer.task_list_open = true;
  redraw();
  if (pick) select_session(*pick);
}

// Moves the typed text into the draft as a piece of its own and empties the input. Text of white
// space alone is left where it is.
void Devaze::queue_typed_text() {
  const std::string typed(trim_white_space(draft.composer_input->text()));
  if (typed.empty()) return;
  push_text_piece(draft, typed, false);
  redraw();
  draft.composer_input->set_text("");
}

void Devaze::keep_target_visible(std::optional<std::string> session_id) {
  if (session_id) {
    select_session(*session_id);
  } else {
    // Without an id the current target stays if the filtered list shows it, else the first one
    // listed is taken. This must come before the switcher's text is cleared below, because that
    // text is the filter.
    const auto visible = visible_sessions(std::chrono::system_clock::now());
    auto* existing = std::get_if<target::Existing>(&target);
    const bool listed =
        existing && std::any_of(visible.begin(), visible.end(), [&](const Session* s) {
          return s->sessionId == existing->session_id;
        });
    if (!listed && !visible.empty()) select_session(visible.front()->sessionId);
  }
  draft.switcher_input->set_text("");
  composer.task_list_open = false;
  composer.focus_request = 0;
  redraw();
}

void Devaze::select_request_key(const std::string& session_id) {
  selected_request_key = session_id;
  panel.show_waiting_list = false;
  redraw();
  // Comes after the selection, since the front request may be another one now and then needs fresh
  // answer fields.
  sync_answer_state(front_request());
}

// Without a session id this hides the requests of every session and clears the selection. With
// one, the selection goes only if it was that session's. The panel hides once no request group is
// left.
void Devaze::dismiss_requests(std::optional<std::string> session_id) {
  groups.hide_requests(session_id);
  if (!session_id || selected_request_key == session_id) selected_request_key.reset();
  panel.show_waiting_list = false;
  redraw();
  if (ordered_group_keys().empty()) hide_panel();
  sync_answer_state(front_request());
  sync_pill();
}

}  // namespace nolm::devaze
