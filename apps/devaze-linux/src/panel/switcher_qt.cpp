// The task switcher: its search field, the matching tasks in a list that
// stops at 174 px and scrolls, and the stack cards under an ask.
#include "bots/faces_qt.h"
#include "icons/icons_qt.h"
#include "input/text_input_qt.h"
#include "panel/curves.h"
#include "panel/kit.h"
#include "panel/panel_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

Element typing_dot(const std::string& key, int index) {
  Element dot = div()
                    .with_id("dots-" + key + "-" + std::to_string(index))
                    .flex_none()
                    .size(4, 4)
                    .rounded(9999)
                    .bg(white(0.5f));
  // The two margins cancel out: a top of -2 comes with a bottom of 2, so the dot moves without
  // changing the height of its row. The index goes into the frame function, which lets the three
  // dots differ at the same moment.
  dot.animation = Animation{1.2f, true, [index](Element& e, float t) {
                              DotFrame f = typing_dot_frame(index, t);
                              e.style.opacity = f.opacity;
                              e.style.margin.top = f.top;
                              e.style.margin.bottom = -f.top;
                            }};
  return dot;
}

Element switcher_row(Devaze& model, ViewContext& context, size_t index, const SwitcherEntry& entry,
                     const std::optional<std::string>& selected) {
  ViewWindow& window = context.window;
  // Selection is matched by the entry's key and not by its position, so it stays on the same task
  // when filtering or sorting moves the row.
  const bool chosen = selected && *selected == entry.key;
  Element row = div()
                    .with_id("task" + std::to_string(index))
                    .flex_none()
                    .row()
                    .items_center()
                    .gap(6)
                    .height(px(32))
                    .padding(Edges::xy(10, 0))
                    .rounded(8);
  if (chosen) row.style.background = white(0.1f);
  row = hover_fill_008(std::move(row));
  // The dot and the bot's face are independent: an entry that has both shows both, the dot first.
  if (entry.dot)
    row.children.push_back(div().flex_none().size(6, 6).rounded(9999).bg(rgb(*entry.dot)));
  if (entry.bot) {
    Element face = div().flex_none();
    face.style.margin.right = 2;
    face.children.push_back(bot_face_image(entry.bot->id, entry.bot->avatar, 20, context.scale()));
    row.children.push_back(std::move(face));
  }
  // The title takes the free width and is cut when too long, while the subtitle and the busy dots
  // keep their full size.
  row.children.push_back(label(entry.title.empty() ? "Untitled" : entry.title)
                             .flex_1()
                             .truncate()
                             .text_colour(white(chosen ? 0.95f : 0.8f)));
  if (entry.busy) {
    Element dots = div().row().flex_none().items_center().gap(2);
    for (int i = 0; i < 3; ++i) dots.children.push_back(typing_dot(entry.key, i));
    row.children.push_back(std::move(dots));
  }
  row.children.push_back(label(entry.subtitle).flex_none().text_size(12).text_colour(white(0.35f)));
  // The key is copied into the handler because the entry belongs to a list that lives only as long
  // as render_switcher runs.
  row.on_press.push_back({1, [&window, &model, key = entry.key](PointerEvent&) {
                            model.act(action::TargetTask{key});
                          }});
  return row;
}

}  // namespace

// Builds the card from the model: the search field on top, then the rows that switcher_entries
// returns. Rendering is not free of side effects, as a pending scroll request is used up on the
// way.
Element render_switcher(Devaze& model, ViewContext& context) {
  Element card =
      div().with_id("switcher-card").column().width(full()).bg(rgb(0x000000)).rounded(16);
  card.style.border = Edges::all(1);
  card.style.border_colour = white(0.12f);
  card.style.shadow = Shadow{black(0.35f), 0, 2, 5, 0};

  Element search = div().row().items_center().gap(8).padding(Edges{10, 12, 10, 12});
  search.children.push_back(icon(IconKind::Magnifier, 14, white(0.4f), context.scale()));
  Element field = div().with_id("switcher-field").flex_1();
  // Lets the field become narrower than its text, so that a long search does not push the key hint
  // out of the card.
  field.style.min_width = px(0);
  field.children.push_back(text_input_element(model.draft.switcher_input, context));
  search.children.push_back(std::move(field));
  Element hint =
      hint_text("\u2191\u2193 navigate   \u23CE select", 12, white(0.3f), context.scale());
  hint.style.text.size = 12;
  // The hint neither grows nor shrinks, so the field beside it takes up all changes in width.
  hint.style.grow = 0;
  hint.style.shrink = 0;
  search.children.push_back(std::move(hint));
  card.children.push_back(std::move(search));

  Element list = div()
                     .with_id("switcher")
                     .tracks(model.draft.other_scroll)
                     .column()
                     .gap(2)
                     .padding(Edges{0, 6, 6, 6});
  // Exactly five rows fit: five of 32 px make 160, four gaps of 2 px add 8, and the bottom padding
  // of 6 brings it to 174. Changing the row height or the gap means working this out again.
  list.style.max_height = px(174);
  list.style.overflow = Overflow::Scroll;
  const auto entries = switcher_entries(model, std::chrono::system_clock::now());
  // May be empty, in which case no row is highlighted.
  const auto selected = switcher_selected(model);
  for (size_t i = 0; i < entries.size(); ++i)
    list.children.push_back(switcher_row(model, context, i, entries[i], selected));
  if (entries.empty()) {
    Element none =
        div().with_id("no-tasks").row().items_center().height(px(64)).text_colour(white(0.4f));
    none.style.justify = Justify::Center;
    none.children.push_back(label("No tasks"));
    list.children.push_back(std::move(none));
  }
  // Taking the request also clears it, so it moves the list once. If it stayed set, each later
  // render would pull the list back and undo the user's own scrolling.
  if (auto row = std::exchange(model.composer.task_list_scroll_to, std::nullopt))
    model.draft.other_scroll->offset = switcher_scroll_for(*row);
  card.children.push_back(std::move(list));
  return card;
}

Element stack_card(size_t index) {
  // Each card further down is 28 px narrower: index 0 is 492 px wide and index 1 is 464. The
  // square top corners and missing top border let it look tucked under the card above.
  Element card = div().flex_none().size(520 - 28 * float(index + 1), 7);
  card.style.radius = Corners{0, 0, 10, 10};
  card.style.background = hsla(0, 0, index == 0 ? 0.1f : 0.06f, 1);
  card.style.border = Edges{0, 1, 1, 1};
  card.style.border_colour = white(0.1f);
  return card;
}

}  // namespace nolm::devaze
