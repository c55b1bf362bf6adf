#pragma once
// The element of a `TextInput`: a root with the key context "DevazeInput",
// the input's focus, the I-beam, the twelve bindings and the pointer
// handlers; inside, the text element that measures, shapes, scrolls and
// paints the text, placeholder, composition underline, selection and caret,
// and answers the input method from what it painted.

#include <memory>

#include "input/text_input.h"
#include "view/element.h"

namespace nolm::devaze {

namespace view {
struct ViewContext;
}

// Hooks for an input shown in a window: the redraw, the clipboard as plain
// text and the input method's two refresh signals.
TextInputHooks window_input_hooks(view::ViewContext& context);

// The left-button press of a text input's element: the input takes the
// window's focus and its own pointer handler places the caret.
view::Element text_input_press(view::Element element, const std::shared_ptr<TextInput>& input,
                               view::ViewContext& context);

view::Element text_input_element(const std::shared_ptr<TextInput>& input,
                                 view::ViewContext& context);

// The byte offset nearest to a window point in the last painted layout
// (0 with none), and the input-method rectangle of a UTF-16 range within
// the element's bounds: none with no painted layout or when the range's
// start is not in it.
size_t offset_at_point(const TextInput& input, float x, float y);
std::optional<InputRect> rect_for_range(const TextInput& input, Utf16Range range,
                                        const InputRect& bounds);
std::optional<size_t> utf16_index_at_point(const TextInput& input, float x, float y);

}  // namespace nolm::devaze
