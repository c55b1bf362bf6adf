/*
 * Holds the operations that add, fill and remove the pieces of the composer's draft. Each new
 * piece starts in push_text_piece, which gives it an id and an input; the file, placeholder and
 * spoken variants call it and then change or move the last piece. Later edits look pieces up by
 * id, because positions shift with each insertion and removal.
 */
#include "draft/composer_draft.h"

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"

namespace nolm::devaze {

namespace {

constexpr uintmax_t kImageLimit = 5242880;

std::shared_ptr<TextInput> make_input(const ComposerDraft& draft, std::string placeholder,
                                      uint32_t lines) {
  return std::make_shared<TextInput>(std::move(placeholder), lines, draft.hooks);
}

void set_attachment(const ComposerDraft& draft, DraftPiece& piece, const std::string& path) {
  piece.path = path;
  piece.is_image = is_shown_image(path);
  piece.image_size = image_size(path, draft.read_image_size);
  // A preview made for an earlier file must not stay with the new path.
  piece.preview.reset();
}

}  // namespace

std::string composer_hint_for(Key key) {
  const char* label = key == Key::Control ? "Ctrl" : key == Key::Option ? "Alt" : "Super";
  return std::string(label) + " to speak, Ctrl+\u23CE Queue, \u23CE Send";
}

ComposerDraft new_panel_state(Key key, TextInputHooks hooks) {
  ComposerDraft draft;
  // Must come before the make_input calls, which pass these hooks to each input.
  draft.hooks = std::move(hooks);
  draft.composer_input = make_input(draft, "", 6);
  draft.composer_hint = composer_hint_for(key);
  draft.switcher_input = make_input(draft, "Search tasks  Ctrl+F", 1);
  draft.other_scroll = view::new_scroll_state();
  draft.list_scroll = view::new_scroll_state();
  return draft;
}

uint64_t push_text_piece(ComposerDraft& draft, std::string_view text, bool spoken) {
  DraftPiece piece;
  piece.input = make_input(draft, "", 4);
  piece.input->set_text(text);
  piece.id = ++draft.next_piece_id;
  piece.creator_flag = spoken;
  draft.pieces.push_back(std::move(piece));
  draft.list_scroll->scroll_to_bottom();
  return draft.next_piece_id;
}

uint64_t insert_text_piece_before(ComposerDraft& draft, std::string_view text, uint64_t anchor) {
  // The piece is appended to get its id, then moved. With pieces 1, 2, 3, anchor 2 and group {2,
  // 3}, the new piece 4 gives the order 1, 4, 2, 3 and the group {2, 3, 4}.
  const uint64_t id = push_text_piece(draft, text, true);
  DraftPiece piece = std::move(draft.pieces.back());
  draft.pieces.pop_back();
  auto at = std::find_if(draft.pieces.begin(), draft.pieces.end(),
                         [&](const DraftPiece& p) { return p.id == anchor; });
  // When the anchor is gone, `at` is end() and the piece goes last.
  draft.pieces.insert(at, std::move(piece));
  auto& group = draft.piece_group;
  if (group && std::find(group->begin(), group->end(), anchor) != group->end())
    group->push_back(id);
  return id;
}

uint64_t push_file_piece(ComposerDraft& draft, const std::string& path) {
  const uint64_t id = push_text_piece(draft, "", false);
  set_attachment(draft, draft.pieces.back(), path);
  return id;
}

uint64_t add_placeholder_piece(ComposerDraft& draft) {
  const uint64_t id = push_text_piece(draft, "", false);
  draft.pieces.back().excluded = true;
  return id;
}

void settle_piece(ComposerDraft& draft, uint64_t id, const std::optional<std::string>& path) {
  if (!path) {
    remove_pieces(draft, {id});
    return;
  }
  // If the piece was removed in the meantime, no id matches and the draft stays unchanged.
  for (DraftPiece& piece : draft.pieces) {
    if (piece.id != id) continue;
    set_attachment(draft, piece, *path);
    piece.excluded = false;
  }
}

void remove_pieces(ComposerDraft& draft, const std::vector<uint64_t>& ids) {
  std::erase_if(draft.pieces, [&](const DraftPiece& p) {
    return std::find(ids.begin(), ids.end(), p.id) != ids.end();
  });
}

bool is_shown_image(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // Under 2 characters means no extension or a lone dot. "photo.PNG" gives ".PNG", compared as
  // "png".
  if (ext.size() < 2 || !is_valid_utf8(ext)) return false;
  ext = to_lower_unicode(ext.substr(1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "gif" && ext != "webp") return false;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file sets `ec` and counts as not shown; exactly 5242880 bytes still
  // passes.
  return !ec && size <= kImageLimit;
}

std::optional<ImageSize> image_size(
    const std::string& path,
    const std::function<std::optional<ImageSize>(const std::string&)>& read) {
  // The reader is called only for files that pass the type and size test.
  if (!read || !is_shown_image(path)) return std::nullopt;
  return read(path);
}

}  // namespace nolm::devaze
