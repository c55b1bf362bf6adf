#pragma once
// The overlay's one-paragraph text editor model: the text, the selection in
// UTF-8 byte offsets, the input method's composition, and every edit.
// Qt-free: the element (input/text_input_qt.h) shapes and paints it and
// brings keys, pointer presses and input-method events here; the clipboard,
// the redraw and the input method's two refresh signals go out through
// `TextInputHooks`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::devaze {

namespace view {
struct FocusHandle;
}
// The shaped text of the last paint (input/text_input_qt.cpp).
struct PaintedLayout;

struct InputRect {
  float x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const InputRect&, const InputRect&) = default;
};

struct ByteRange {
  size_t start = 0, end = 0;
  bool empty() const { return start == end; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A range in UTF-16 code units, as the input method speaks.
struct Utf16Range {
  size_t start = 0, end = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

enum class InputAction : uint8_t {
  Backspace,
  Delete,
  Left,
  Right,
  SelectLeft,
  SelectRight,
  SelectAll,
  Home,
  End,
  Paste,
  Copy,
  Cut,
};

// The key context the bindings hold in, and the one list of bindings.
inline constexpr std::string_view kInputKeyContext = "DevazeInput";
struct InputBinding {
  std::string_view keys;  // "shift-left", "ctrl-a", …
  InputAction action;
  std::string_view name;  // "devaze_input::SelectLeft", …
};
std::span<const InputBinding> input_bindings();
// The action bound to a key string, none for every other key.
std::optional<InputAction> bound_action(std::string_view keys);

struct TextInputHooks {
  std::function<void()> notify;
  // The input method's refresh signals; sent only while focused.
  std::function<void()> selection_changed;
  std::function<void()> text_changed;
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(const std::string&)> write_clipboard;
};

// Extended grapheme cluster boundaries (UAX #29) around a byte offset.
size_t grapheme_before(std::string_view text, size_t offset);
size_t grapheme_after(std::string_view text, size_t offset);
// UTF-16 offset to a byte offset on a character boundary (inside a pair:
// after that character; past the end: the end), and back.
size_t utf16_to_byte(std::string_view text, size_t utf16);
size_t byte_to_utf16(std::string_view text, size_t byte);

class TextInput {
 public:
  TextInput(std::string placeholder, uint32_t max_lines, TextInputHooks hooks = {});

  const std::shared_ptr<const std::string>& content() const { return text_; }
  const std::string& text() const { return *text_; }
  const std::string& placeholder() const { return placeholder_; }
  uint32_t max_lines() const { return max_lines_; }
  ByteRange selection() const { return selection_; }
  bool caret_at_start() const { return caret_at_start_; }
  size_t caret() const { return caret_at_start_ ? selection_.start : selection_.end; }
  std::optional<ByteRange> composition() const { return composition_; }
  bool dragging() const { return dragging_; }

  const std::shared_ptr<view::FocusHandle>& focus() const { return focus_; }
  // Set by the element as the window's focus moves.
  bool focused = false;
  TextInputHooks hooks;

  // Written by the element's paint step alone, read by hit-testing.
  std::shared_ptr<PaintedLayout> painted_layout;
  std::optional<InputRect> painted_bounds;
  float painted_line_height = 18;
  float scroll_top = 0;

  // Owner: the whole text; line feeds become spaces, the caret goes to the end.
  void set_text(std::string_view text);

  void run(InputAction action);

  // Pointer, with the offset the element found under the pointer.
  void press(size_t offset, bool shift);
  void drag_to(size_t offset);
  void release();

  // Input-method contract, in UTF-16 units.
  std::string text_for_range(Utf16Range range, Utf16Range* adjusted) const;
  Utf16Range selected_range_utf16(bool* reversed) const;
  std::optional<Utf16Range> composition_utf16() const;
  void clear_composition();
  void replace_range(std::optional<Utf16Range> range, std::string_view text);
  void replace_and_mark(std::optional<Utf16Range> range, std::string_view text,
                        std::optional<Utf16Range> new_selection);
  void select_range(Utf16Range range);
  size_t length_utf16() const;
  void insert_clipboard_text(std::string_view text);

 private:
  void place_caret(size_t offset);
  void extend_to(size_t offset);
  ByteRange target(std::optional<Utf16Range> range) const;
  ByteRange to_bytes(Utf16Range range) const;
  void replace_target(ByteRange target, std::string_view text);
  void signal_selection() const;
  void signal_text() const;
  void notify() const;

  std::shared_ptr<const std::string> text_;
  std::shared_ptr<view::FocusHandle> focus_;
  std::string placeholder_;
  uint32_t max_lines_;
  ByteRange selection_;
  bool caret_at_start_ = false;
  std::optional<ByteRange> composition_;
  bool dragging_ = false;
};

// The element's height: the line height times the smaller of the shaped
// line count and `max_lines`; the width is the one offered (0 when none).
struct MeasuredInput {
  float width = 0, height = 0;
};
MeasuredInput measure_text_input(std::optional<float> known_width,
                                 std::optional<float> available_width, float line_height,
                                 uint32_t max_lines,
                                 const std::function<std::optional<size_t>(float)>& line_count);

// The selection's rectangles, from the layout positions (x, top of the row)
// of its two ends, relative to the text's origin; the rows between span the
// element's width.
std::vector<InputRect> selection_rects(float start_x, float start_y, float end_x, float end_y,
                                       float width, float line_height);

}  // namespace nolm::devaze
