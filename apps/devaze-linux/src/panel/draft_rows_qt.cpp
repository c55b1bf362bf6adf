// The draft's rows: a text piece in its box with its mark and remove
// button, one attachment as a card, a run of them as a strip of chips.
#include <algorithm>

#include "draft/image_size_qt.h"
#include "input/text_input_qt.h"
#include "panel/kit.h"
#include "panel/panel_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

// The pointer leads into the draft's own list and holds only until that list changes. It is used
// while building the row; press handlers keep the id instead, since the piece may have moved or
// gone by then.
DraftPiece* find_piece(Devaze& model, uint64_t id) {
  auto& pieces = model.draft.pieces;
  auto it =
      std::find_if(pieces.begin(), pieces.end(), [&](const DraftPiece& p) { return p.id == id; });
  return it == pieces.end() ? nullptr : &*it;
}

// `name` and the id together make the element id, so text pieces and attachments use different
// prefixes. The press is stopped here and does not reach the row around the button.
Element remove_button(Devaze& model, ViewWindow& window, const std::string& name, uint64_t id) {
  Element button =
      label("\u2715").with_id(name + std::to_string(id)).flex_none().text_colour(white(0.4f));
  button = hover_text_strong(std::move(button));
  button.on_press.push_back({1, [&window, &model, id](PointerEvent& e) {
                               e.stop = true;
                               model.act(action::RemovePiece{id});
                             }});
  return button;
}

Element file_glyph() {
  Element glyph = label("\u25A4").flex_none().text_colour(white(0.4f));
  // Same width as the mark in `text_row`, so names and texts start at the same distance from the
  // left.
  glyph.style.width = px(16);
  return glyph;
}

// The piece's image inside the box, or none without a size.
std::optional<Element> preview(DraftPiece& piece, float box_w, float box_h) {
  // A piece without a known size is not an error: both callers draw the file glyph in its place.
  if (!piece.image_size) return std::nullopt;
  const PreviewSize shown = fit_preview(*piece.image_size, box_w, box_h);
  Element image = div().flex_none().size(shown.w, shown.h).rounded(6);
  image.style.overflow = Overflow::Hidden;
  image.image = piece_preview(piece);
  return image;
}

// A lone attachment gets the full width: preview or glyph, the name cut off where space ends, then
// the remove button. The label is worked out from all pieces together with the id, not from this
// piece alone.
Element attachment_card(Devaze& model, ViewWindow& window, uint64_t id) {
  DraftPiece* piece = find_piece(model, id);
  Element card = div()
                     .with_id("attachment-card")
                     .flex_none()
                     .row()
                     .items_center()
                     .gap(8)
                     .padding(Edges::all(8))
                     .rounded(10)
                     .bg(white(0.06f));
  if (!piece) return card;  // the caller takes ids from the same list
  if (auto image = preview(*piece, kCardPreviewW, kCardPreviewH)) {
    card.children.push_back(std::move(*image));
  } else {
    card.children.push_back(file_glyph());
  }
  Element name = label(attachment_label(model.draft.pieces, id)).flex_1().truncate();
  name.style.min_width = px(0);
  card.children.push_back(std::move(name));
  card.children.push_back(remove_button(model, window, "remove-file", id));
  return card;
}

// The small form for a run of attachments: preview and remove button on top, the name below. Chip
// and name are both limited to 132 px, so a long file name is cut off rather than widening the
// chip.
Element attachment_chip(Devaze& model, ViewWindow& window, uint64_t id) {
  Element chip = div().with_id("attachment" + std::to_string(id)).column().items_center().gap(4);
  chip.style.max_width = px(132);
  DraftPiece* piece = find_piece(model, id);
  // An id that is no longer in the draft leaves an empty chip instead of following a null pointer.
  if (!piece) return chip;
  Element top = div().row().gap(4);
  if (auto image = preview(*piece, kChipPreviewW, kChipPreviewH)) {
    top.children.push_back(std::move(*image));
  } else {
    top.children.push_back(file_glyph());
  }
  top.children.push_back(remove_button(model, window, "remove-file", id));
  chip.children.push_back(std::move(top));
  Element name = label(attachment_label(model.draft.pieces, id))
                     .truncate()
                     .text_size(11)
                     .text_colour(white(0.6f));
  name.style.max_width = px(132);
  chip.children.push_back(std::move(name));
  return chip;
}

Element attachment_strip(Devaze& model, ViewWindow& window, const std::vector<uint64_t>& ids) {
  Element strip = div()
                      .with_id("attachment-strip")
                      .flex_none()
                      .row()
                      .wrap()
                      .gap(8)
                      .padding(Edges::all(8))
                      .rounded(10)
                      .bg(white(0.06f));
  // Chips with previews are taller than those with a glyph; they line up at the top of their line.
  strip.style.align_items = Align::Start;
  for (uint64_t id : ids) strip.children.push_back(attachment_chip(model, window, id));
  return strip;
}

// The piece comes by non-const reference because the row shows an editor working on the piece's
// own `input`, not on a copy of its text.
Element text_row(Devaze& model, ViewContext& context, DraftPiece& piece) {
  Element row = div().flex_none().row().gap(8).padding(Edges::all(8)).rounded(10).bg(white(0.06f));
  row.style.align_items = Align::Start;
  Element mark =
      label(piece.creator_flag ? "\u223F" : "\u203A").flex_none().text_colour(white(0.4f));
  mark.style.width = px(16);
  row.children.push_back(std::move(mark));
  Element editor = div().flex_1();
  editor.style.min_width = px(0);
  Element text = text_input_element(piece.input, context);
  // The id follows the piece, not its position, so the editor keeps its id when pieces before it
  // are removed.
  text.id = "piece" + std::to_string(piece.id);
  editor.children.push_back(std::move(text));
  row.children.push_back(std::move(editor));
  row.children.push_back(remove_button(model, context.window, "remove", piece.id));
  return row;
}

}  // namespace

// The first piece decides how the whole group is drawn. With a path, one id becomes a card and
// several become a strip. Without a path it is a text piece and only that first piece is drawn, so
// text pieces have to come in groups of one.
Element draft_piece_row(Devaze& model, ViewContext& context, const std::vector<uint64_t>& group) {
  DraftPiece* first = group.empty() ? nullptr : find_piece(model, group.front());
  if (first && first->path) {
    if (group.size() == 1) return attachment_card(model, context.window, group.front());
    return attachment_strip(model, context.window, group);
  }
  // An empty group or a first id no longer in the draft gives an empty strip. This must come
  // before the text row, which dereferences `first`.
  if (!first) return attachment_strip(model, context.window, {});
  return text_row(model, context, *first);
}

}  // namespace nolm::devaze
