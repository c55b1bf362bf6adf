#pragma once
// The composer's draft, made once at start-up and kept for the program's
// life: its pieces in message order, the composer's and the task search's
// text inputs, the hint and the counter that gives pieces their ids.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draft/draft_piece.h"
#include "prefs/prefs.h"
#include "view/scroll_state.h"

namespace nolm::devaze {

struct ComposerDraft {
  std::vector<DraftPiece> pieces;
  std::shared_ptr<TextInput> composer_input;
  std::shared_ptr<TextInput> switcher_input;
  std::string composer_hint;
  // The composer's piece list and the task switcher's list scroll by these,
  // kept for the program's life.
  std::shared_ptr<view::ScrollState> list_scroll;
  std::shared_ptr<view::ScrollState> other_scroll;
  // The id of the last piece made; ids start at 1 and are never reused.
  uint64_t next_piece_id = 0;
  // The pieces a queued send holds, while one is queued: a spoken piece put
  // in front of one of them joins it.
  std::optional<std::vector<uint64_t>> piece_group;
  // Given to every input the draft makes.
  TextInputHooks hooks;
  // Reads an image's pixel size from its header (the window layer gives
  // one); without it attachments have no size.
  std::function<std::optional<ImageSize>(const std::string& path)> read_image_size;
};

// "{Ctrl|Alt|Win} to speak, Ctrl+⏎ Queue, ⏎ Send".
std::string composer_hint_for(Key key);
ComposerDraft new_panel_state(Key key, TextInputHooks hooks = {});

// A text piece at the end (line feeds become spaces); its id.
uint64_t push_text_piece(ComposerDraft& draft, std::string_view text, bool spoken);
// A spoken piece in front of `anchor` (at the end when no piece has it);
// its id joins `piece_group` when that holds the anchor.
uint64_t insert_text_piece_before(ComposerDraft& draft, std::string_view text, uint64_t anchor);
// An attachment piece at the end; its id.
uint64_t push_file_piece(ComposerDraft& draft, const std::string& path);
// An empty piece marked excluded, for a file still being made; its id.
uint64_t add_placeholder_piece(ComposerDraft& draft);
// Gives a placeholder its file, or removes it without one.
void settle_piece(ComposerDraft& draft, uint64_t id, const std::optional<std::string>& path);
// Every piece with one of the ids; unknown ids change nothing.
void remove_pieces(ComposerDraft& draft, const std::vector<uint64_t>& ids);

// png, jpg, jpeg, gif or webp (any case) naming a file of at most 5 MiB.
bool is_shown_image(const std::string& path);
// The size of a shown image as `read` finds it; none for other files.
std::optional<ImageSize> image_size(
    const std::string& path,
    const std::function<std::optional<ImageSize>(const std::string&)>& read);

}  // namespace nolm::devaze
