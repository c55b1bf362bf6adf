/*
 * Builds the view element of a TextInput and answers Qt's input method for it. Each paint shapes
 * the text, scrolls to the caret, draws, and then stores layout, bounds, line height and scroll in
 * the input. Pointer hits and input-method rectangles are worked out from those stored fields, so
 * they describe the last painted frame. TextInput counts UTF-8 bytes while QTextLayout and the
 * input method count UTF-16 units, so offsets are converted wherever the two meet. The closures
 * hold the input weakly and lock it on entry.
 */
#include "input/text_input_qt.h"

#include <cstdlib>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "view/text_qt.h"
#include "view/window_qt.h"

namespace nolm::devaze {

struct PaintedLayout {
  std::unique_ptr<QTextLayout> layout;
};

namespace {

constexpr view::Colour kPlaceholder{1, 1, 1, 0.3f};
const view::Colour kCaret = view::rgb(0xFFD23F);
const view::Colour kSelection = view::hsla(0.13f, 1, 0.6f, 0.3f);

// The size is passed along, so a NUL byte inside the text does not cut it short.
QString q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
QColor qcolour(const view::Colour& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

struct Shaped {
  // May be null when shaping yields nothing, so paint, measure and the hit tests check it before
  // use.
  std::unique_ptr<QTextLayout> layout;
  float line_height = 18;
};

// Algorithm 1: the display text in runs, soft-wrapped at the width.
Shaped shape(const TextInput& input, const view::ResolvedText& style, std::optional<float> width) {
  const std::string& text = input.text();
  bool placeholder = text.empty();
  view::ResolvedText run_style = style;
  if (placeholder) run_style.colour = kPlaceholder;
  QList<QTextLayout::FormatRange> formats;
  // The placeholder gets no underline, because the composition's offsets refer to the input's own
  // text.
  if (!placeholder && input.composition()) {
    ByteRange c = *input.composition();
    QTextLayout::FormatRange underline;
    // Format ranges count UTF-16 units: in "éa" with a composition over bytes 2 to 3, start is 1
    // and length is 2 - 1 = 1.
    underline.start = int(byte_to_utf16(text, c.start));
    underline.length = int(byte_to_utf16(text, c.end)) - underline.start;
    underline.format.setFontUnderline(true);
    underline.format.setUnderlineColor(qcolour(style.colour));
    if (underline.length > 0) formats.push_back(underline);
  }
  Shaped shaped;
  shaped.line_height = view::line_height_of(style);
  shaped.layout = view::shape_text(q(placeholder ? input.placeholder() : text),
                                   view::font_of(run_style), width, shaped.line_height, formats);
  return shaped;
}

struct Position {
  float x = 0, y = 0;
};

// None for an offset the layout does not hold (one painted for a shorter
// text than the input's now).
std::optional<Position> position_in(const QTextLayout* layout, const std::string& text,
                                    size_t byte) {
  if (!layout || layout->lineCount() == 0) return std::nullopt;
  int at = int(byte_to_utf16(text, byte));
  QTextLine line = layout->lineForTextPosition(at);
  if (!line.isValid()) return std::nullopt;
  // Both values are in layout coordinates: x is the cursor's edge and y the top of its line,
  // before any scroll or element origin is applied.
  return Position{float(line.cursorToX(at)), float(line.y())};
}

// Falls back to the top left corner (0, 0) where position_in has no answer, so paint can go on
// without a check.
Position position_of(const QTextLayout* layout, const std::string& text, size_t byte) {
  return position_in(layout, text, byte).value_or(Position{});
}

// Links Qt's input method to one TextInput. Every entry point locks the weak pointer first and
// does nothing, or returns an invalid QVariant, once the input is gone.
class InputClient : public view::InputMethodClient {
 public:
  explicit InputClient(std::weak_ptr<TextInput> input) : input_(std::move(input)) {}

  void input_method_event(QInputMethodEvent* e) override {
    auto input = input_.lock();
    if (!input) return;
    std::string commit = e->commitString().toStdString();
    std::string preedit = e->preeditString().toStdString();
    std::optional<Utf16Range> range;
    // The replacement is taken relative to the caret in UTF-16 units: with the caret at 5, a start
    // of -2 and a length of 2 give the range 3 to 5. When the event names no replacement, the
    // range stays empty and is passed on that way.
    if (e->replacementLength() > 0 || e->replacementStart() != 0) {
      auto caret16 = qsizetype(byte_to_utf16(input->text(), input->caret()));
      qsizetype start = std::max<qsizetype>(0, caret16 + e->replacementStart());
      range = Utf16Range{size_t(start), size_t(start + e->replacementLength())};
    }
    std::optional<Utf16Range> cursor;
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
      if (a.type == QInputMethodEvent::Cursor)
        cursor = Utf16Range{size_t(a.start), size_t(a.start)};
      // An event with neither commit nor preedit text may only move the selection. A negative
      // length runs backwards: start 5 and length -2 select 3 to 5. The return keeps such an event
      // from touching the text or a composition.
      if (a.type == QInputMethodEvent::Selection && preedit.empty() && commit.empty()) {
        size_t from = size_t(std::max(0, a.start)), to = size_t(std::max(0, a.start + a.length));
        input->select_range({std::min(from, to), std::max(from, to)});
        return;
      }
    }
    // The commit goes in before the new preedit, since one event can finish a word and start the
    // next. A range with no text at all is a plain deletion. The range is reset afterwards because
    // it refers to the text before this edit and must not be applied twice.
    if (!commit.empty() || (preedit.empty() && range)) {
      input->replace_range(range, commit);
      range.reset();
    }
    // An empty preedit is still passed on while a composition exists, so that its cancellation
    // reaches the input.
    if (!preedit.empty() || input->composition()) input->replace_and_mark(range, preedit, cursor);
  }

  // The composed text stays as typed; the platform drops its own
  // composition so that its next commit does not land in another input.
  void focus_left() override {
    auto input = input_.lock();
    // Without a composition nothing is changed here, not even the focus flag; text_input_element
    // sets that flag again on its next build.
    if (!input || !input->composition()) return;
    input->focused = false;
    input->clear_composition();
    QGuiApplication::inputMethod()->reset();
  }

  QVariant input_method_query(Qt::InputMethodQuery query) const override {
    auto input = input_.lock();
    if (!input) return {};
    const std::string& text = input->text();
    switch (query) {
      case Qt::ImEnabled:
        return true;
      case Qt::ImCursorRectangle: {
        size_t caret16 = byte_to_utf16(text, input->caret());
        if (!input->painted_bounds) return QRectF();
        // The caret is asked for as an empty range, which gives a rectangle of zero width and one
        // line's height.
        auto rect = rect_for_range(*input, {caret16, caret16}, *input->painted_bounds);
        if (!rect) return QRectF();
        return QRectF(rect->x, rect->y, rect->w, rect->h);
      }
      case Qt::ImCursorPosition:
        return int(byte_to_utf16(text, input->caret()));
      case Qt::ImAnchorPosition: {
        ByteRange s = input->selection();
        // The anchor is the end of the selection opposite the caret: for bytes 3 to 7 with the
        // caret at the start, it is 7.
        size_t anchor = input->caret_at_start() ? s.end : s.start;
        return int(byte_to_utf16(text, anchor));
      }
      case Qt::ImSurroundingText:
        return q(text);
      case Qt::ImCurrentSelection: {
        ByteRange s = input->selection();
        return q(text.substr(s.start, s.end - s.start));
      }
      case Qt::ImHints:
        return int(Qt::ImhNone);
      default:
        return {};
    }
  }

 private:
  std::weak_ptr<TextInput> input_;
};

std::shared_ptr<InputClient> client_for(const std::shared_ptr<TextInput>& input) {
  // One client per input, kept as long as the input.
  static thread_local std::map<const TextInput*,
                               std::pair<std::weak_ptr<TextInput>, std::shared_ptr<InputClient>>>
      clients;
  // Expired entries must go before the lookup. The map is keyed by address, and a new input
  // allocated where a dead one stood would otherwise get the old client, whose weak pointer no
  // longer locks.
  for (auto it = clients.begin(); it != clients.end();) {
    it = it->second.first.expired() ? clients.erase(it) : std::next(it);
  }
  auto& slot = clients[input.get()];
  if (!slot.second) slot = {input, std::make_shared<InputClient>(input)};
  return slot.second;
}

}  // namespace

TextInputHooks window_input_hooks(view::ViewContext& context) {
  view::ViewWindow* window = &context.window;
  TextInputHooks hooks;
  // The hook keeps a bare window pointer, so the window has to outlive the input's use of its
  // hooks.
  hooks.notify = [window] { window->notify(); };
  // Makes Qt ask for all properties again, which comes back through input_method_query of the
  // current client.
  hooks.selection_changed = [] { QGuiApplication::inputMethod()->update(Qt::ImQueryAll); };
  hooks.text_changed = [] { QGuiApplication::inputMethod()->update(Qt::ImQueryAll); };
  hooks.read_clipboard = []() -> std::optional<std::string> {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  };
  hooks.write_clipboard = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(q(text), QClipboard::Clipboard);
  };
  return hooks;
}

size_t offset_at_point(const TextInput& input, float x, float y) {
  const std::string& text = input.text();
  if (!input.painted_layout || !input.painted_bounds || text.empty()) return 0;
  const QTextLayout* layout = input.painted_layout->layout.get();
  if (!layout || layout->lineCount() == 0) return 0;
  float lx = x - input.painted_bounds->x;
  // Undoes the origin and the scroll. With a line height of 18 and a scroll of 36, a point 10
  // below the top gives 46 and so row 2. Points above the text fall on row 0 and points below it
  // on the last row.
  float ly = std::max(0.0f, y - input.painted_bounds->y + input.scroll_top);
  int row = std::min(layout->lineCount() - 1, int(ly / input.painted_line_height));
  QTextLine line = layout->lineAt(row);
  int at = line.xToCursor(lx, QTextLine::CursorBetweenCharacters);
  // The layout belongs to the last frame and the text may have become shorter since, so the result
  // is held within the current text.
  return std::min(text.size(), utf16_to_byte(text, size_t(std::max(0, at))));
}

std::optional<InputRect> rect_for_range(const TextInput& input, Utf16Range range,
                                        const InputRect& bounds) {
  if (!input.painted_layout) return std::nullopt;
  const QTextLayout* layout = input.painted_layout->layout.get();
  const std::string& text = input.text();
  size_t start = utf16_to_byte(text, range.start), end = utf16_to_byte(text, range.end);
  std::optional<Position> from = position_in(layout, text, start);
  if (!from) return std::nullopt;
  // An end outside the layout collapses onto the start, which still gives a usable rectangle one
  // line high.
  Position a = *from, b = position_in(layout, text, end).value_or(a);
  // For a range over several lines the height runs from the first line's top to the last line's
  // bottom, and the width never goes negative: from (40, 0) to (10, 18) with a line height of 18
  // gives width 0 and height 36.
  return InputRect{bounds.x + a.x, bounds.y - input.scroll_top + a.y, std::max(a.x, b.x) - a.x,
                   b.y + input.painted_line_height - a.y};
}

std::optional<size_t> utf16_index_at_point(const TextInput& input, float x, float y) {
  if (!input.painted_bounds) return std::nullopt;
  const InputRect& b = *input.painted_bounds;
  // The right and bottom edges count as outside. A point beyond the box gives no index here,
  // whereas offset_at_point would move it to the nearest text.
  if (!(x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h)) return std::nullopt;
  return byte_to_utf16(input.text(), offset_at_point(input, x, y));
}

view::Element text_input_press(view::Element element, const std::shared_ptr<TextInput>& input,
                               view::ViewContext& context) {
  std::weak_ptr<TextInput> weak = input;
  view::ViewWindow* window = &context.window;
  element.on_press.push_back({1, [weak, window](view::PointerEvent& e) {
                                auto in = weak.lock();
                                if (!in) return;  // the input is gone: nothing to do
                                window->focus(in->focus());
                                // Set at once, because text_input_element refreshes the flag only
                                // when the element is next built.
                                in->focused = true;
                                in->press(offset_at_point(*in, e.x, e.y), e.shift);
                              }});
  return element;
}

view::Element text_input_element(const std::shared_ptr<TextInput>& input,
                                 view::ViewContext& context) {
  view::ViewWindow* window = &context.window;
  // An owner that set no hooks of its own gets the window's.
  if (!input->hooks.notify) input->hooks = window_input_hooks(context);
  input->focused = context.is_focused(input->focus());
  std::weak_ptr<TextInput> weak = input;

  view::Element root;
  root.key_context = std::string(kInputKeyContext);
  root.focus = input->focus();
  root.ibeam = true;
  root.style.width = view::full();
  root.on_key = [weak](view::KeyEvent& e) {
    auto in = weak.lock();
    if (!in) return;
    // Bindings are tried before typed text, so a bound key is not also inserted. A key that is
    // neither stays unhandled.
    if (auto action = bound_action(e.keys)) {
      in->run(*action);
      e.handled = true;
      return;
    }
    // Without an input method, typed characters come as plain keys.
    bool modified = e.keys.starts_with("ctrl-") || e.keys.starts_with("alt-");
    // Control characters and DEL are refused. The cast matters for text beyond ASCII: "é" starts
    // with byte 0xC3, which is negative where char is signed and would fail the comparison.
    bool printable =
        !e.text.empty() && static_cast<unsigned char>(e.text[0]) >= 0x20 && e.text[0] != 0x7F;
    if (!modified && printable) {
      in->replace_range(std::nullopt, e.text);
      e.handled = true;
    }
  };
  root = text_input_press(std::move(root), input, context);
  root.on_move = [weak](view::PointerEvent& e) {
    auto in = weak.lock();
    if (in && in->dragging()) in->drag_to(offset_at_point(*in, e.x, e.y));
  };
  auto release = [weak](view::PointerEvent& e) {
    if (e.button != 1) return;
    if (auto in = weak.lock()) in->release();
  };
  root.on_release = release;
  // A button let go outside the element must end the drag too, or later moves over it would keep
  // changing the selection.
  root.on_release_outside = release;

  view::Element text;
  text.style.width = view::full();
  text.measure = [weak](std::optional<float> known, std::optional<float> available,
                        const view::ResolvedText& style) {
    auto in = weak.lock();
    // Laid out in the pass that rendered it, while the panel state owns the
    // input: an input gone by then is a fault of the overlay, which stops.
    if (!in) std::abort();
    // Shapes at the widths the measuring asks for and reports the wrapped line count, at least 1,
    // so that an empty input keeps the height of a line. Shape and style match those used by
    // paint, which keeps the measured and drawn wrapping the same for equal widths.
    MeasuredInput m =
        measure_text_input(known, available, view::line_height_of(style), in->max_lines(),
                           [&](float width) -> std::optional<size_t> {
                             Shaped shaped = shape(*in, style, width);
                             if (!shaped.layout) return std::nullopt;
                             return size_t(std::max(1, shaped.layout->lineCount()));
                           });
    return view::Size{m.width, m.height};
  };
  // The window is given a bare client pointer; this closure and the map in client_for share
  // ownership of the client behind it.
  text.paint = [weak, window, client = client_for(input)](QPainter& painter, const view::Rect& b,
                                                          const view::ResolvedText& style) {
    auto in = weak.lock();
    if (!in) return;
    // Focused, the input takes the input method's text for this frame.
    if (window->is_focused(in->focus())) window->set_input_client(client.get());
    // Prepaint: shape at the element's width, scroll the caret's line into view.
    Shaped shaped = shape(*in, style, b.w);
    const std::string& text = in->text();
    float lh = shaped.line_height;
    Position caret;
    if (!text.empty()) caret = position_of(shaped.layout.get(), text, in->caret());
    // Worked out afresh from the caret in each frame. In a box 54 high with lines of 18, a caret
    // line at y 54 gives 54 + 18 - 54 = 18, which puts that line at the bottom edge. While the
    // caret's line fits, the scroll is 0.
    float scroll = std::max(0.0f, caret.y + lh - b.h);
    QPointF origin(b.x, b.y - scroll);
    std::vector<InputRect> selection;
    std::optional<InputRect> caret_rect;
    // A frame has either a caret or selection rectangles, not both.
    if (text.empty() || in->selection().empty()) {
      caret_rect = InputRect{b.x + caret.x, b.y - scroll + caret.y, 2, lh};
    } else {
      Position s = position_of(shaped.layout.get(), text, in->selection().start);
      Position e = position_of(shaped.layout.get(), text, in->selection().end);
      for (InputRect r : selection_rects(s.x, s.y, e.x, e.y, b.w, lh)) {
        // The rectangles come relative to the text, so they are moved by the origin, which already
        // contains the scroll.
        r.x += float(origin.x()), r.y += float(origin.y());
        selection.push_back(r);
      }
    }
    // Paint.
    bool focused = window->is_focused(in->focus());
    painter.save();
    // Intersecting keeps the clip of the surrounding elements in force; save and restore undo it
    // together with pen and brush.
    painter.setClipRect(QRectF(b.x, b.y, b.w, b.h), Qt::IntersectClip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolour(kSelection));
    for (const InputRect& r : selection) painter.drawRect(QRectF(r.x, r.y, r.w, r.h));
    if (shaped.layout) {
      QFontMetricsF metrics(shaped.layout->font());
      // Centres the font's height in the line: a line of 18 and a font height of 14 leave 2 above
      // the glyphs. Caret and selection fill the whole line and take no padding.
      float pad = (lh - float(metrics.height())) / 2;
      painter.setPen(qcolour(text.empty() ? kPlaceholder : style.colour));
      shaped.layout->draw(&painter, origin + QPointF(0, pad));
    }
    if (caret_rect && focused) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(qcolour(kCaret));
      painter.drawRect(QRectF(caret_rect->x, caret_rect->y, caret_rect->w, caret_rect->h));
    }
    painter.restore();
    // The painted fields, without a notification.
    if (text.empty()) {
      // The placeholder's layout is not kept, since its positions do not belong to the input's
      // text; offset_at_point then answers 0.
      in->painted_layout.reset();
    } else {
      auto painted = std::make_shared<PaintedLayout>();
      // Takes the layout out of `shaped`, so this has to come after the last draw from it.
      painted->layout = std::move(shaped.layout);
      in->painted_layout = std::move(painted);
    }
    // Bounds, line height and scroll have to be those of the frame that made the layout, or hits
    // would land on the wrong text.
    in->painted_bounds = InputRect{b.x, b.y, b.w, b.h};
    in->painted_line_height = lh;
    in->scroll_top = scroll;
  };
  root.children.push_back(std::move(text));
  return root;
}

}  // namespace nolm::devaze
