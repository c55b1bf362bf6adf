/*
 * Edits one paragraph kept as an immutable shared string, so whoever holds an earlier content()
 * keeps the old text unchanged. Offsets inside are bytes, and input-method ranges are converted
 * from UTF-16 on the way in and back on the way out. Keys, pointer and input method all end in a
 * few private steps that move the caret or swap the text. Those steps bring the state up to date
 * first and call the hooks last, so a hook sees a finished edit. The selection is kept with start
 * not after end, and a flag tells which end is the caret.
 */
#include "input/text_input.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "base/utf8.h"
#include "view/element.h"

namespace nolm::devaze {

namespace {

constexpr std::array<InputBinding, 12> kBindings{{
    {"backspace", InputAction::Backspace, "devaze_input::Backspace"},
    {"delete", InputAction::Delete, "devaze_input::Delete"},
    {"left", InputAction::Left, "devaze_input::Left"},
    {"right", InputAction::Right, "devaze_input::Right"},
    {"shift-left", InputAction::SelectLeft, "devaze_input::SelectLeft"},
    {"shift-right", InputAction::SelectRight, "devaze_input::SelectRight"},
    {"ctrl-a", InputAction::SelectAll, "devaze_input::SelectAll"},
    {"home", InputAction::Home, "devaze_input::Home"},
    {"end", InputAction::End, "devaze_input::End"},
    {"ctrl-v", InputAction::Paste, "devaze_input::Paste"},
    {"ctrl-c", InputAction::Copy, "devaze_input::Copy"},
    {"ctrl-x", InputAction::Cut, "devaze_input::Cut"},
}};

// Cluster boundaries straight on the UTF-8 bytes: the UText's native
// indexes are byte offsets.
class Clusters {
 public:
  // The iterator reads the caller's bytes in place, so the text must outlive this object. ICU
  // calls do nothing once the status holds an error, so one check at the end covers all three.
  explicit Clusters(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(breaks_, utext_, &status);
    ok_ = U_SUCCESS(status);
  }
  ~Clusters() {
    if (breaks_) ubrk_close(breaks_);
    if (utext_) utext_close(utext_);
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  bool ok() const { return ok_; }
  int32_t preceding(size_t offset) { return ubrk_preceding(breaks_, int32_t(offset)); }
  int32_t following(size_t offset) { return ubrk_following(breaks_, int32_t(offset)); }

 private:
  UText* utext_ = nullptr;
  UBreakIterator* breaks_ = nullptr;
  bool ok_ = false;
};

// Characters above U+FFFF take a surrogate pair: U+1F600 is four bytes in UTF-8 and two units in
// UTF-16.
size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Every text that comes in is one paragraph of well-formed UTF-8, so no
// offset can fall inside a character.
std::string paragraph(std::string_view text) {
  std::string clean = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return clean;
}

std::string well_formed(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

}  // namespace

std::span<const InputBinding> input_bindings() { return kBindings; }

std::optional<InputAction> bound_action(std::string_view keys) {
  for (const InputBinding& binding : kBindings) {
    if (binding.keys == keys) return binding.action;
  }
  return std::nullopt;
}

// Steps over a whole cluster: for "e" followed by a combining acute, three bytes in all, offset 3
// gives 0, so one Backspace removes both.
size_t grapheme_before(std::string_view text, size_t offset) {
  if (offset == 0 || text.empty()) return 0;
  Clusters clusters(text);
  if (!clusters.ok()) {
    // Without the cluster rules, at least a whole character: never half of one.
    size_t at = std::min(offset, text.size()) - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
  }
  int32_t at = clusters.preceding(std::min(offset, text.size()));
  // UBRK_DONE is negative and must be tested before the cast, which would turn it into a huge
  // offset.
  return at == UBRK_DONE ? 0 : size_t(at);
}

size_t grapheme_after(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  Clusters clusters(text);
  if (!clusters.ok()) return offset + utf8_step(text, offset).length;
  int32_t at = clusters.following(offset);
  return at == UBRK_DONE ? text.size() : size_t(at);
}

size_t utf16_to_byte(std::string_view text, size_t utf16) {
  size_t units = 0, byte = 0;
  while (byte < text.size()) {
    // Tested before each step, so a target inside a pair takes in the whole character. In "a",
    // U+1F600, "b", both 2 and 3 give byte 5.
    if (units >= utf16) break;
    Utf8Step step = utf8_step(text, byte);
    units += utf16_units(step.code_point);
    byte += step.length;
  }
  return byte;
}

// Counts each character that begins before the byte, so an offset inside one rounds up to its end.
// The cost grows with the offset, as the scan starts at the beginning.
size_t byte_to_utf16(std::string_view text, size_t byte) {
  size_t units = 0, at = 0;
  while (at < text.size() && at < byte) {
    Utf8Step step = utf8_step(text, at);
    units += utf16_units(step.code_point);
    at += step.length;
  }
  return units;
}

// The text starts as an empty string, not null, and every later assignment creates a new one, so
// the methods dereference it unchecked.
TextInput::TextInput(std::string placeholder, uint32_t max_lines, TextInputHooks hooks)
    : hooks(std::move(hooks)),
      text_(std::make_shared<const std::string>()),
      focus_(std::make_shared<view::FocusHandle>()),
      placeholder_(std::move(placeholder)),
      max_lines_(max_lines) {}

// Hooks are optional, and calling an empty std::function throws, hence the test.
void TextInput::notify() const {
  if (hooks.notify) hooks.notify();
}

void TextInput::signal_selection() const {
  if (focused && hooks.selection_changed) hooks.selection_changed();
}

void TextInput::signal_text() const {
  if (focused && hooks.text_changed) hooks.text_changed();
}

// Drops the composition because its byte range refers to the old text. Unlike the other edits it
// sends no input-method signal, only the redraw.
void TextInput::set_text(std::string_view text) {
  text_ = std::make_shared<const std::string>(paragraph(text));
  selection_ = {text_->size(), text_->size()};
  caret_at_start_ = false;
  composition_.reset();
  notify();
}

// Does not clamp: callers pass a character boundary within the text. A composition stays marked
// when the caret moves.
void TextInput::place_caret(size_t offset) {
  selection_ = {offset, offset};
  caret_at_start_ = false;
  signal_selection();
  notify();
}

// Moves the caret's end and leaves the other as anchor. With 3 to 5 selected and the caret at 5,
// extending to 1 first gives 3 to 1; the swap makes it 1 to 3 with the caret at the start, and 3
// is still the anchor.
void TextInput::extend_to(size_t offset) {
  if (caret_at_start_) {
    selection_.start = offset;
  } else {
    selection_.end = offset;
  }
  if (selection_.end < selection_.start) {
    std::swap(selection_.start, selection_.end);
    caret_at_start_ = !caret_at_start_;
  }
  signal_selection();
  notify();
}

ByteRange TextInput::to_bytes(Utf16Range range) const {
  size_t a = utf16_to_byte(*text_, range.start), b = utf16_to_byte(*text_, range.end);
  // An input method's reversed range still names the same text.
  return {std::min(a, b), std::max(a, b)};
}

// While a composition is open, an edit without a range replaces it whole and does not look at the
// selection.
ByteRange TextInput::target(std::optional<Utf16Range> range) const {
  if (range) return to_bytes(*range);
  if (composition_) return *composition_;
  return selection_;
}

// The range must come from the current text with start not after end, or the size sum wraps.
// Replacing 1 to 3 of "hello" with "X" gives "hXlo". Only the text changes here, so the caller
// must reset selection and composition before signalling.
void TextInput::replace_target(ByteRange t, std::string_view text) {
  const std::string& old = *text_;
  std::string next;
  next.reserve(old.size() - (t.end - t.start) + text.size());
  next.append(old, 0, t.start).append(text).append(old, t.end);
  text_ = std::make_shared<const std::string>(std::move(next));
}

void TextInput::run(InputAction action) {
  // This refers to the current string, which an edit may free, so nothing below reads it after
  // replace_range.
  const std::string& text = *text_;
  switch (action) {
    case InputAction::Backspace:
      // Without a selection, the cluster before the caret is selected and then replaced by
      // nothing. At the start of the text that selection stays empty and nothing is removed,
      // though the hooks still run.
      if (selection_.empty()) extend_to(grapheme_before(text, caret()));
      replace_range(std::nullopt, "");
      return;
    case InputAction::Delete:
      if (selection_.empty()) extend_to(grapheme_after(text, caret()));
      replace_range(std::nullopt, "");
      return;
    case InputAction::Left:
      // A selection collapses to its near edge without a further step: from 2 to 5, Left goes to 2
      // and Right to 5.
      place_caret(selection_.empty() ? grapheme_before(text, caret()) : selection_.start);
      return;
    case InputAction::Right:
      place_caret(selection_.empty() ? grapheme_after(text, selection_.end) : selection_.end);
      return;
    case InputAction::SelectLeft:
      extend_to(grapheme_before(text, caret()));
      return;
    case InputAction::SelectRight:
      extend_to(grapheme_after(text, caret()));
      return;
    case InputAction::SelectAll:
      // Going to 0 first makes the start the anchor, so the caret ends up at the end of the text.
      place_caret(0);
      extend_to(text_->size());
      return;
    case InputAction::Home:
      place_caret(0);
      return;
    case InputAction::End:
      place_caret(text.size());
      return;
    case InputAction::Copy:
      if (!selection_.empty() && hooks.write_clipboard) {
        hooks.write_clipboard(text.substr(selection_.start, selection_.end - selection_.start));
      }
      return;
    case InputAction::Cut:
      // Leaves early so that cutting nothing does not overwrite the clipboard.
      if (selection_.empty()) return;
      if (hooks.write_clipboard) {
        hooks.write_clipboard(text.substr(selection_.start, selection_.end - selection_.start));
      }
      replace_range(std::nullopt, "");
      return;
    case InputAction::Paste: {
      std::optional<std::string> pasted;
      if (hooks.read_clipboard) pasted = hooks.read_clipboard();
      // No clipboard text leaves everything as it was, while an empty string still deletes the
      // selection.
      if (pasted) replace_range(std::nullopt, paragraph(*pasted));
      return;
    }
  }
}

void TextInput::press(size_t offset, bool shift) {
  dragging_ = true;
  // The offset comes from the last painted layout, and the text may have become shorter since.
  offset = std::min(offset, text_->size());
  if (shift) {
    extend_to(offset);
  } else {
    place_caret(offset);
  }
}

void TextInput::drag_to(size_t offset) {
  if (dragging_) extend_to(std::min(offset, text_->size()));
}

void TextInput::release() { dragging_ = false; }

std::string TextInput::text_for_range(Utf16Range range, Utf16Range* adjusted) const {
  ByteRange bytes = to_bytes(range);
  // Reports the range really used, after clamping, ordering and rounding to whole characters.
  // Asking for 0 to 2 in "a", U+1F600, "b" returns the first two characters and reports 0 to 3.
  if (adjusted) *adjusted = {byte_to_utf16(*text_, bytes.start), byte_to_utf16(*text_, bytes.end)};
  return text_->substr(bytes.start, bytes.end - bytes.start);
}

Utf16Range TextInput::selected_range_utf16(bool* reversed) const {
  if (reversed) *reversed = caret_at_start_;
  return {byte_to_utf16(*text_, selection_.start), byte_to_utf16(*text_, selection_.end)};
}

std::optional<Utf16Range> TextInput::composition_utf16() const {
  if (!composition_) return std::nullopt;
  return Utf16Range{byte_to_utf16(*text_, composition_->start),
                    byte_to_utf16(*text_, composition_->end)};
}

// Removes only the mark; the composed text and the selection stay as they are.
void TextInput::clear_composition() {
  composition_.reset();
  signal_text();
  notify();
}

void TextInput::replace_range(std::optional<Utf16Range> range, std::string_view text) {
  std::string inserted = well_formed(text);
  // The target must be worked out before the text is swapped, since its offsets belong to the old
  // string.
  ByteRange t = target(range);
  replace_target(t, inserted);
  size_t caret = t.start + inserted.size();
  selection_ = {caret, caret};
  caret_at_start_ = false;
  composition_.reset();
  signal_text();
  notify();
}

void TextInput::replace_and_mark(std::optional<Utf16Range> range, std::string_view text,
                                 std::optional<Utf16Range> new_selection) {
  std::string inserted = well_formed(text);
  ByteRange t = target(range);
  // The text before the target is the same before and after the swap, so this position remains
  // valid for the selection below.
  size_t start16 = byte_to_utf16(*text_, t.start);
  replace_target(t, inserted);
  // Empty text ends the composition, so no empty range is left behind to become the next target.
  if (inserted.empty()) {
    composition_.reset();
  } else {
    composition_ = ByteRange{t.start, t.start + inserted.size()};
  }
  if (new_selection) {
    // The new selection counts from the start of the inserted text and is clamped to its length.
    // After "ab", marking two kana of three bytes each with selection 1 to 1 gives unit 2 + 1 = 3,
    // which is byte 5, inside the composition from 2 to 8.
    size_t length16 = byte_to_utf16(inserted, inserted.size());
    size_t a = utf16_to_byte(*text_, start16 + std::min(new_selection->start, length16));
    size_t b = utf16_to_byte(*text_, start16 + std::min(new_selection->end, length16));
    selection_ = {std::min(a, b), std::max(a, b)};
  } else {
    selection_ = {t.start + inserted.size(), t.start + inserted.size()};
  }
  caret_at_start_ = false;
  signal_text();
  notify();
}

// The caret goes to the later end even when the range arrives reversed, because to_bytes puts it
// in order.
void TextInput::select_range(Utf16Range range) {
  selection_ = to_bytes(range);
  caret_at_start_ = false;
  signal_selection();
  notify();
}

size_t TextInput::length_utf16() const { return byte_to_utf16(*text_, text_->size()); }

void TextInput::insert_clipboard_text(std::string_view text) { replace_range(std::nullopt, text); }

MeasuredInput measure_text_input(std::optional<float> known_width,
                                 std::optional<float> available_width, float line_height,
                                 uint32_t max_lines,
                                 const std::function<std::optional<size_t>(float)>& line_count) {
  std::optional<float> width = known_width ? known_width : available_width;
  size_t lines = 1;
  // Lines can be counted only against a width; with none, or when the count fails, one row is
  // assumed. Five lines of height 18 with a limit of 3 give a height of 54.
  if (width) lines = line_count(*width).value_or(1);
  size_t rows = std::min<size_t>(lines, max_lines);
  return {width.value_or(0), line_height * float(rows)};
}

std::vector<InputRect> selection_rects(float start_x, float start_y, float end_x, float end_y,
                                       float width, float line_height) {
  // Equal tops mean both ends lie on one row, so a single rectangle is enough.
  if (start_y == end_y) return {{start_x, start_y, end_x - start_x, line_height}};
  std::vector<InputRect> rects{{start_x, start_y, width - start_x, line_height}};
  // Covers the full rows strictly between the ends. With width 200, row height 18, start (40, 0)
  // and end (25, 36), the first row is 160 wide from x 40, this loop adds one full row at 18, and
  // the last is 25 wide at 36.
  for (int k = 1; start_y + float(k) * line_height < end_y; ++k) {
    rects.push_back({0, start_y + float(k) * line_height, width, line_height});
  }
  rects.push_back({0, end_y, end_x, line_height});
  return rects;
}

}  // namespace nolm::devaze
