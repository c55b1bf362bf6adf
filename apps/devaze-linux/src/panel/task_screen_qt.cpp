// The panel's task screen: the task's header, the draft's rows, the orb's
// place, the composer's input with its send button and the notice line.
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "bots/faces_qt.h"
#include "icons/icons_qt.h"
#include "input/text_input_qt.h"
#include "orb/orb_draw.h"
#include "panel/kit.h"
#include "panel/panel_qt.h"
#include "view/image_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

// Serves both as the list's greatest height and as the limit in the overflow test, which must
// agree for the fade to match what is cut off.
constexpr float kRowsHeight = 116;

// Returns a pointer into the session list, or null for an unknown id. It is valid only until that
// list changes.
const Session* find_session(const Devaze& model, const std::string& id) {
  for (const auto& s : model.session_list)
    if (s.sessionId == id) return &s;
  return nullptr;
}

Element link_line(const Devaze& model) {
  std::string title, detail;
  // A Connected state matches no branch and would leave both texts empty. The caller therefore
  // adds this line only for the other states.
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, link_state::Connecting>) {
          title = "Connecting to Nolm\u2026";
        } else if constexpr (std::is_same_v<S, link_state::Offline>) {
          title = "Nolm isn't running";
          detail = "Open Nolm to reach your tasks";
        } else if constexpr (std::is_same_v<S, link_state::Refused>) {
          title = "Nolm turned the devaze away";
          detail = state.reason;
        }
      },
      model.link_state);
  Element row = div().with_id("link-line").row().items_center().gap(8);
  row.children.push_back(div().flex_none().size(6, 6).rounded(9999).bg(white(0.25f)));
  row.children.push_back(label(title).flex_none().weight(600).text_colour(white(0.45f)));
  // The detail is empty while connecting. A long refusal reason is cut here, while the title keeps
  // its full width.
  row.children.push_back(label(detail).truncate().text_size(12).text_colour(white(0.3f)));
  return row;
}

Element header(Devaze& model, const std::string& id, ViewContext& context) {
  const Session* session = find_session(model, id);
  // An unknown session and one without a title both read "Task". A matching bot's name replaces
  // either below.
  std::string title = session && !session->title.empty() ? session->title : "Task";
  const Bot* bot = nullptr;
  // Paired by the project path: a bot's chat in a worktree of its folder is
  // still the bot's.
  if (session) {
    for (const auto& b : model.bots)
      if (b.path == session->projectPath) {
        bot = &b;
        break;
      }
  }
  bool busy = false;
  Element named = div()
                      .with_id("draft-title")
                      .flex_1()
                      .row()
                      .items_center()
                      .gap(6)
                      .weight(600)
                      .text_colour(white(0.7f));
  // Without this the title could not shrink below its text, and truncation would not take effect.
  named.style.min_width = px(0);
  named = hover_text_full(std::move(named));
  if (bot) {
    named.children.push_back(bot_face_image(bot->id, bot->avatar, 16, context.scale()));
    title = bot->name;
    // The bot is looked up only when the session exists, so the pointer can be followed here. A
    // session without a bot never pulses and shows its state by the coloured dot instead.
    busy = session->status == "in_progress";
  } else if (auto colour = session_dot_colour(model, id)) {
    named.children.push_back(div().flex_none().size(6, 6).rounded(9999).bg(rgb(*colour)));
  }
  Element text = label(title).with_id("draft-title-text").truncate();
  if (busy) {
    text = pulsing(std::move(text), 0.45f, 0.55f);
    text.id = "title-busy";
  }
  named.children.push_back(std::move(text));
  // Ctrl with a press shows the session itself, while a plain press opens or closes the task list.
  // The id is copied, as the handler outlives this call.
  named.on_press.push_back({1, [&model, id](PointerEvent& e) {
                              if (e.ctrl) {
                                model.act(action::ShowSession{id});
                                return;
                              }
                              model.act(action::ToggleTaskList{});
                            }});
  Element row = div().row().items_center().gap(12);
  row.children.push_back(std::move(named));
  Element hint =
      hint_text("Ctrl+N New   \u2191\u2193 Tasks   Esc", 12, white(0.3f), context.scale());
  hint.style.text.size = 12;
  row.children.push_back(std::move(hint));
  return row;
}

// Whether the rows overflow is known only after layout, so the fade lags by one render: layout
// stores the result in the panel and asks for another render, which then adds the fade.
Element draft_rows(Devaze& model, Panel& panel, ViewContext& context) {
  ViewWindow& window = context.window;
  const auto groups = draft_row_groups(model.draft.pieces);
  Element list = div().with_id("rows").column().gap(10).tracks(model.draft.list_scroll);
  list.style.max_height = px(kRowsHeight);
  list.style.overflow = Overflow::Scroll;
  for (const auto& group : groups) list.children.push_back(draft_piece_row(model, context, group));
  list.on_children_laid_out = [&window, &panel](const std::vector<Rect>& rows) {
    // Measuring from the first row's top to the last row's bottom gives the same result at any
    // scroll position. Three rows of 36 px with two gaps of 10 make 128, which is above 116.5 and
    // counts as overflow. The half pixel absorbs rounding.
    const bool over = !rows.empty() && rows.back().bottom() - rows.front().y > kRowsHeight + 0.5f;
    // Notifying only on a change is what ends the cycle. Otherwise each layout would cause a
    // render and each render a layout.
    if (over != panel.rows_overflow) {
      panel.rows_overflow = over;
      window.notify();
    }
  };
  // The fade is a sibling of the list inside this box, so it stays at the top edge while the rows
  // scroll beneath it.
  Element box = div();
  box.children.push_back(std::move(list));
  if (panel.rows_overflow) {
    Element fade = div().with_id("rows-fade");
    fade.style.absolute = true;
    fade.style.top = px(0);
    fade.style.left = px(0);
    fade.style.right = px(0);
    fade.style.height = px(28);
    fade.paint = [](QPainter& painter, const Rect& r, const ResolvedText&) {
      QLinearGradient g(QPointF(r.x, r.y), QPointF(r.x, r.y + r.h));
      // Solid black at the top edge, fully clear 28 px further down.
      g.setColorAt(0, QColor(0, 0, 0, 255));
      g.setColorAt(1, QColor(0, 0, 0, 0));
      painter.fillRect(QRectF(r.x, r.y, r.w, r.h), g);
    };
    box.children.push_back(std::move(fade));
  }
  return box;
}

// The orb at a box size: stepped once per frame, drawn again only while it
// moves or its pixel count or design size changes; while it moves the
// window keeps asking for frames.
Element orb_element(Devaze& model, float box, float design, ViewContext& context) {
  // The side in device pixels: a box of 80 at scale 1.5 gives 120. The lower bound of 1 avoids an
  // empty image.
  const uint32_t n = uint32_t(std::max(std::lround(box * context.scale()), 1L));
  // Pixel count in the low 16 bits, design size above them: 120 and 80 give 80 * 65536 + 120 =
  // 5243000. The two can't collide while the pixel count stays below 65536.
  const uint32_t key = n ^ (uint32_t(design) << 16);
  // This advances the orb's state in the model, so a second orb in the same render would step it
  // twice. The screens built here hold one each. The cast relies on the dictation phases and the
  // orb phases having the same numeric order.
  const OrbStep step = step_orb(model.dictation.orb, design,
                                OrbPhase(uint8_t(model.dictation.phase)), model.dictation.level);
  if (step.animating || !model.dictation.orb_image || model.dictation.orb_image_key != key) {
    const std::vector<uint8_t> pixels = draw_orb(step.frame, n);
    QImage image(pixels.data(), int(n), int(n), int(n) * 4, QImage::Format_ARGB32_Premultiplied);
    // The QImage only wraps the pixel vector, which is freed at the end of this block. The copy
    // gives the stored image its own memory.
    model.dictation.orb_image = Image::pixels(image.copy());
    model.dictation.orb_image_key = key;
  }
  Element orb = div().with_id("orb-image").size(box, box);
  orb.image = model.dictation.orb_image;
  // The callback does nothing on purpose: the animation is there to keep frames coming, and the
  // next render does the actual step.
  if (step.animating) orb.animation = Animation{1, true, [](Element&, float) {}};
  return orb;
}

// Starting counts as well, so the layout switches as soon as dictation is requested. Transcribing
// does not, so the hidden parts come back while the words are still on their way.
bool dictating(const Devaze& model) {
  return model.dictation.phase == Dictation::Starting ||
         model.dictation.phase == Dictation::Recording;
}

// Declared ahead of its definition because capture_tools calls it first.
Element capture_button(Devaze& model, ViewContext& context);

// The drawing hint, then the camera group.
std::vector<Element> capture_tools(Devaze& model, ViewContext& context) {
  std::vector<Element> out;
  if (model.draw_hint)
    out.push_back(
        label("Hold Shift to draw").with_id("draw-hint").text_size(12).text_colour(white(0.5f)));
  out.push_back(capture_button(model, context));
  return out;
}

Element orb_area(Devaze& model, ViewContext& context) {
  const bool recording = dictating(model);
  // Growing by 32 and rising by 16 keeps the centre in place: at rest the orb spans 0 to 48, while
  // dictating -16 to 64, and both are centred on 24.
  const float size = recording ? 80 : 48, lift = recording ? 16 : 0;
  // The area keeps its height of 48 because the orb is placed absolutely, so the panel does not
  // change size when the orb grows.
  Element area = div().with_id("orb-area").row().width(full()).height(px(48));
  area.style.justify = Justify::Center;
  Element holder = div().with_id("orb").size(size, size).rounded(9999);
  holder.style.absolute = true;
  holder.style.top = px(-lift);
  holder.style.left = pct(50);
  holder.style.margin.left = -size / 2;
  holder.style.shadow = Shadow{black(0.3f), 0, 0.08f * size, 0.06f * size, 0};
  // The design size stays 80 at both sizes, so the orb at rest is a scaled version of the large
  // one.
  holder.children.push_back(mic_button(model, size, 80, context));
  area.children.push_back(std::move(holder));
  // The camera sits inside the capsule, so its hover hint has to count here too. Otherwise the
  // capsule could vanish from under the pointer once the orb is no longer hovered.
  if (recording && (model.hover.capsule_timer || model.draw_hint || model.hover.capture_hint)) {
    Element capsule = div().with_id("capsule").row().items_center().gap(8).rounded(9999);
    capsule.style.absolute = true;
    // The enlarged orb ends at 64, which leaves a gap of 6 px.
    capsule.style.top = px(70);
    capsule.style.padding = Edges{3, 8, 3, 8};
    capsule.style.background = rgb(0x000000);
    // When only the drawing hint brought the capsule up, the time is left out.
    if (model.hover.capsule_timer || model.hover.capture_hint)
      capsule.children.push_back(recording_time_label(model));
    for (Element& e : capture_tools(model, context)) capsule.children.push_back(std::move(e));
    area.children.push_back(std::move(capsule));
  }
  return area;
}

// Compact mode while dictating: one line of orb, timer and hints.
Element dictation_strip(Devaze& model, ViewContext& context) {
  Element strip = div().with_id("dictation-strip").row().items_center().gap(8);
  strip.style.padding = Edges{12, 16, 12, 16};
  // Takes the place of the mic button in the input row, which is not built while this strip shows.
  strip.children.push_back(mic_button(model, 24, 24, context));
  strip.children.push_back(recording_time_label(model));
  Element hints = div().row().items_center().gap(8);
  hints.style.padding.left = 4;
  for (Element& e : capture_tools(model, context)) hints.children.push_back(std::move(e));
  strip.children.push_back(std::move(hints));
  return strip;
}

// The camera button, with the capture shortcut beside it while the pointer
// rests on it.
Element capture_button(Devaze& model, ViewContext& context) {
  // The hint flag comes back through the model: the hover handler below sets it, and a later
  // render adds the shortcut and brightens the icon.
  const bool hinted = model.hover.capture_hint;
  Element group = div().with_id("capture-group").flex_none().row().items_center().gap(6);
  if (hinted)
    group.children.push_back(
        label("Super Shift 2").with_id("capture-shortcut").text_size(12).text_colour(white(0.5f)));
  Element button = div().with_id("camera").flex_none().size(24, 24).row().items_center();
  button.style.justify = Justify::Center;
  button.children.push_back(
      icon(IconKind::Capture, 20, white(hinted ? 0.8f : 0.6f), context.scale()));
  button.on_hover = [&model](bool hovered) { model.set_capture_hint(hovered); };
  button.on_press.push_back({1, [&model](PointerEvent&) { model.act(action::Capture{}); }});
  group.children.push_back(std::move(button));
  return group;
}

Element input_row(Devaze& model, ViewContext& context) {
  const auto& input = model.draft.composer_input;
  Element box = div().with_id("composer-box").flex_1();
  box.style.min_width = px(0);
  box.style.padding = Edges{2, 0, 2, 0};
  box.children.push_back(text_input_element(input, context));
  if (input->text().empty()) {
    Element hint = hint_text(model.draft.composer_hint, 13, white(0.3f), context.scale());
    hint.id = "composer-hint";
    hint.style.absolute = true;
    // Matches the box's top padding of 2, so the hint starts at the same height as typed text.
    // Being absolute, it adds nothing to the height of the input.
    hint.style.top = px(2);
    hint.style.left = px(0);
    hint.style.right = px(0);
    hint.style.overflow = Overflow::Hidden;
    hint.style.text.size = 13;
    box.children.push_back(std::move(hint));
  }
  // One answer decides both the icon's brightness and whether a press does anything, so the button
  // can't look active while being dead.
  const bool allowed = send_allowed(model);
  Element send = div().with_id("send").flex_none().size(24, 24).row().items_center();
  send.style.justify = Justify::Center;
  send.children.push_back(icon(IconKind::Send, 24, white(allowed ? 1.0f : 0.5f), context.scale()));
  if (allowed) {
    send.on_press.push_back({1, [&model](PointerEvent&) { model.act(action::Send{}); }});
  }
  Element row = div().row().gap(8);
  // Keeps the buttons level with the last line when the input grows taller.
  row.style.align_items = Align::End;
  // Compact mode has no orb area: the small orb sits in the row.
  if (model.prefs.mode == Mode::Compact) row.children.push_back(mic_button(model, 24, 24, context));
  row.children.push_back(std::move(box));
  row.children.push_back(capture_button(model, context));
  row.children.push_back(std::move(send));
  return row;
}

}  // namespace

// The round button that paints the orb and toggles dictation; no click
// while the words are on their way. Resting on it shows the timer.
Element mic_button(Devaze& model, float size, float design, ViewContext& context) {
  Element mic = div().with_id("mic").flex_none().size(size, size).rounded(9999);
  mic.children.push_back(orb_element(model, size, design, context));
  // Both flags follow the same hover. The second one is what orb_area reads to show the time while
  // dictating.
  mic.on_hover = [&model](bool hovered) {
    model.set_mic_hovered(hovered);
    model.set_capsule_timer(hovered);
  };
  if (model.dictation.phase != Dictation::Transcribing)
    mic.on_press.push_back({1, [&model](PointerEvent&) { model.act(action::ToggleDictation{}); }});
  return mic;
}

// The time recorded so far; "0:00" dimmed while nothing records.
Element recording_time_label(const Devaze& model) {
  std::chrono::seconds elapsed{0};
  if (model.dictation.recording_started_at)
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - *model.dictation.recording_started_at);
  Element timer = label(recording_time_text(elapsed))
                      .with_id("timer")
                      .text_size(12)
                      .weight(500)
                      .text_colour(white(0.55f));
  // Where Consolas is missing, fontconfig gives its monospace in its stead.
  timer.style.text.family = "Consolas";
  if (!model.dictation.recording_started_at) timer.style.opacity = 0.4f;
  return timer;
}

// Not drawn and not under the pointer, but keeping its place, so the panel
// does not change size while the user dictates. Keys and focus stay.
void hide_keeping_space(Element& e) {
  e.style.opacity = 0;
  // The handlers are removed as well because an element with opacity 0 is still laid out and could
  // still be pressed. This has to run on a finished element, since a handler or child added
  // afterwards would stay active.
  e.on_press.clear();
  e.hover = nullptr;
  e.on_hover = nullptr;
  e.on_move = nullptr;
  e.on_release = nullptr;
  e.ibeam = false;
  for (Element& child : e.children) hide_keeping_space(child);
}

Element render_task_screen(Devaze& model, Panel& panel, ViewContext& context) {
  // Compact mode swaps the whole screen for the strip while dictating, so the hiding below takes
  // effect in the other mode.
  if (model.prefs.mode == Mode::Compact && dictating(model)) return dictation_strip(model, context);
  const bool hide = dictating(model);
  // Takes a finished part and blanks it while dictating if asked to. Parts that are pushed without
  // it, the pickers and the orb's area, stay visible and usable.
  auto add = [&](Element e, bool hidden_while_dictating) {
    if (hide && hidden_while_dictating) hide_keeping_space(e);
    return e;
  };
  Element screen = div()
                       .with_id("task-screen")
                       .flex_none()
                       .width(full())
                       .column()
                       .gap(8)
                       .padding(Edges::all(12));
  if (!std::holds_alternative<link_state::Connected>(model.link_state))
    screen.children.push_back(add(link_line(model), true));
  // An existing target shows its task's header. Any other target is treated as a new task.
  if (auto* existing = std::get_if<target::Existing>(&model.target)) {
    screen.children.push_back(add(header(model, existing->session_id, context), true));
  } else {
    // No session chosen: the new task's pickers.
    screen.children.push_back(
        composer_bar(model, context, model.prefs.placement == Placement::Top));
  }
  if (!draft_row_groups(model.draft.pieces).empty())
    screen.children.push_back(add(draft_rows(model, panel, context), true));
  else
    panel.rows_overflow = false;
  if (model.prefs.mode == Mode::Expanded) screen.children.push_back(orb_area(model, context));
  // Goes through the hiding step, so in expanded mode the input keeps its place below the orb
  // while dictating.
  screen.children.push_back(add(input_row(model, context), true));
  if (model.status_message) {
    Element line = div().with_id("notice").row().gap(8).text_size(12).text_colour(white(0.5f));
    line.children.push_back(label(*model.status_message));
    // Retry belongs to the notice line, so a kept recording offers it only while there is a status
    // message to show.
    if (model.dictation.retry_recording) {
      Element retry = hover_text_full(
          label("Retry").with_id("retry").flex_none().weight(600).text_colour(white(0.8f)));
      retry.on_press.push_back(
          {1, [&model](PointerEvent&) { model.act(action::RetryDictation{}); }});
      line.children.push_back(std::move(retry));
    }
    screen.children.push_back(add(std::move(line), true));
  }
  return screen;
}

}  // namespace nolm::devaze
