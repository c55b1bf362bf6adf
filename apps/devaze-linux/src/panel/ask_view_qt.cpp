// The ask view: the session whose request is shown, Dismiss and Dismiss
// all, the question or permission card, the waiting list and the error
// line. Every text from agents is drawn as plain text (the view kit shapes
// text runs; nothing reads markup).
#include <algorithm>

#include "icons/icons_qt.h"
#include "input/text_input_qt.h"
#include "panel/kit.h"
#include "panel/panel_qt.h"
#include "panel/permission_summary.h"
#include "win/screen.h"

namespace nolm::devaze {

using namespace view;

namespace {

// Builds the card for one page of the questions from the answer state in the model. The handlers
// change the model and not the card, and panel serves only to give its focus handle to Skip and
// Next.
Element question_card(Devaze& model, Panel& panel, const std::vector<Question>& questions,
                      ViewContext& context) {
  ViewWindow& window = context.window;
  Element card = div().with_id("question-card").column().gap(8);
  if (questions.empty()) return card;
  const size_t count = questions.size();
  // The stored page can lie past the end of a shorter question list, so it is clamped: a stored 4
  // with 3 questions gives index 2. The empty check above keeps count - 1 from wrapping round.
  const size_t page = std::min(model.answer.ask_page, count - 1);
  const Question& q = questions[page];
  // Answers and text boxes are separate lists that may be shorter than the questions, so a page
  // past their end gets no choices and a null box.
  const std::vector<std::string> chosen = page < model.answer.ask_answers.size()
                                              ? model.answer.ask_answers[page]
                                              : std::vector<std::string>{};
  std::shared_ptr<TextInput> box =
      page < model.answer.ask_inputs.size() ? model.answer.ask_inputs[page] : nullptr;
  const std::string own = box ? box->text() : std::string();

  Element line = div().row().gap(8);
  line.children.push_back(label(q.question).with_id("question").flex_1().weight(500));
  if (count > 1)
    line.children.push_back(label(std::to_string(page + 1) + " of " + std::to_string(count))
                                .with_id("page-count")
                                .flex_none()
                                .text_size(12)
                                .text_colour(white(0.3f)));
  card.children.push_back(std::move(line));

  for (size_t i = 0; i < q.options.size(); ++i) {
    const QuestionOption& o = q.options[i];
    // Choices are held as labels, not indexes, so the labels must differ within a question for the
    // rows to be told apart.
    const bool on = std::find(chosen.begin(), chosen.end(), o.label) != chosen.end();
    Element row = option_row("choice", i, on);
    row.style.padding.top = row.style.padding.bottom = 7;
    row.style.align_items = Align::Start;
    row.children.push_back(option_number(i));
    Element texts = div().column().gap(2).flex_1();
    texts.children.push_back(label(o.label).text_colour(white(0.95f)));
    if (o.description)
      texts.children.push_back(label(*o.description).text_size(11).text_colour(white(0.4f)));
    row.children.push_back(std::move(texts));
    row.on_press.push_back(
        {1, [&window, &model, page, l = o.label, multi = q.multiSelect](PointerEvent&) {
           window.defer([&model, page, l, multi] { model.update_devaze_input(l, page, multi); });
         }});
    card.children.push_back(std::move(row));
  }

  if (q.freeText) {
    // The field needs both the open flag and a text box; without a box the row is shown even when
    // the flag is set.
    if (model.answer.free_text_open && box) {
      Element field = div()
                          .with_id("own-text")
                          .row()
                          .items_center()
                          .padding(Edges::xy(10, 0))
                          .rounded(8)
                          .bg(white(0.14f));
      field.style.height = px(32);
      field.children.push_back(text_input_element(box, context));
      card.children.push_back(std::move(field));
    } else {
      Element row = option_row("something-else", 0, false);
      row.style.height = px(32);
      // Text already typed stays visible in the closed row in place of the prompt.
      row.children.push_back(own.empty() ? label("Something else\u2026").text_colour(white(0.3f))
                                         : label(own).truncate().text_colour(white(0.95f)));
      row.on_press.push_back(
          {1, [&window, &model](PointerEvent&) { model.act(action::OpenOwnText{}); }});
      card.children.push_back(std::move(row));
    }
  }

  Element footer = div().row().items_center().gap(14);
  // Copies the focus handle, so the handlers do not depend on panel staying alive; window is still
  // held by reference.
  auto focus_panel = [&window, focus = panel.focus] { window.focus(focus); };
  if (page > 0) {
    Element back = hover_text_strong(label("Back").with_id("back").text_colour(white(0.5f)));
    back.on_press.push_back(
        {1, [&window, &model](PointerEvent&) { model.act(action::PreviousQuestion{}); }});
    footer.children.push_back(std::move(back));
  }
  footer.children.push_back(div().flex_1());
  Element skip = hover_text_strong(label("Skip").with_id("skip").text_colour(white(0.5f)));
  skip.on_press.push_back({1, [&window, &model, focus_panel](PointerEvent&) {
                             model.act(action::SkipQuestion{}, focus_panel);
                           }});
  footer.children.push_back(std::move(skip));
  Element next = div()
                     .with_id("next")
                     .row()
                     .items_center()
                     .height(px(30))
                     .padding(Edges::xy(12, 0))
                     .rounded(9999)
                     .bg(white(1))
                     .weight(600)
                     .text_colour(rgb(0x000000));
  next.style.opacity = model.answer.answer_busy ? 0.5f : 1;
  // The last page sends: with 3 questions, pages 0 and 1 read Next and page 2 reads Send. The
  // press handler is the same for both, so telling them apart is left to next_question.
  Element next_label = hint_text(page + 1 == count ? "Send  \u23CE" : "Next  \u23CE", 13,
                                 hsla(0, 0, 0, 1), context.scale());
  next_label.style.text.size = 13;
  next.children.push_back(std::move(next_label));
  next.on_press.push_back({1, [&window, &model, focus_panel](PointerEvent&) {
                             window.defer([&model, focus_panel] {
                               // The request is looked up when the deferred call runs, not when
                               // the card is built, and nothing happens if none is left. Working
                               // on a copy keeps the entry intact even if next_question changes
                               // the storage the pointer leads into.
                               if (const AskEntry* front = model.front_request()) {
                                 AskEntry copy = *front;
                                 model.next_question(&copy, focus_panel);
                               }
                             });
                           }});
  footer.children.push_back(std::move(next));
  card.children.push_back(std::move(footer));
  return card;
}

// Shows the tool and the options of one permission request; the command text stays hidden until
// the model's show_command flag is set.
Element permission_card(Devaze& model, const Permission& permission, ViewContext& context) {
  ViewWindow& window = context.window;
  const PermissionSummary summary = summarize_permission_input(permission);
  Element card = div().with_id("permission-card").column().gap(6);
  Element tool = div().with_id("tool-line").row().gap(8);
  tool.children.push_back(label(summary.title).with_id("tool-title").flex_none().weight(500));
  if (summary.summary)
    tool.children.push_back(
        label(*summary.summary).with_id("tool-summary").truncate().text_colour(white(0.5f)));
  // Without a command there are no details to open, so the line takes no press.
  if (summary.command) {
    tool.on_press.push_back(
        {1, [&window, &model](PointerEvent&) { model.act(action::FlipDetails{}); }});
  }
  card.children.push_back(std::move(tool));
  if (summary.command && model.answer.show_command) {
    Element command =
        label(*summary.command).with_id("tool-command").text_size(11).text_colour(white(0.5f));
    command.style.text.family = "Consolas";
    card.children.push_back(std::move(command));
  }
  for (size_t i = 0; i < permission.options.size(); ++i) {
    const PermissionOption& o = permission.options[i];
    Element row = option_row("option", i, false);
    row.children.push_back(option_number(i));
    row.children.push_back(
        label(o.label).truncate().text_colour(o.behavior == "deny" ? rgb(0xff6b5e) : white(0.95f)));
    if (model.answer.answer_busy) row.style.opacity = 0.5f;
    // The option's id is copied and sent, not its index, so the answer depends neither on the row
    // order nor on the permission object still existing.
    row.on_press.push_back({1, [&window, &model, id = o.id](PointerEvent&) {
                              model.act(action::AnswerPermission{id});
                            }});
    card.children.push_back(std::move(row));
  }
  return card;
}

// One row of the waiting list: the session's title; the shown session's row
// stands out. A press picks the session, or with Control shows it in Nolm.
Element waiting_row(Devaze& model, size_t index, const std::string& row_key,
                    const std::string& shown_key) {
  // The element id comes from the position, but the press handler carries the session key, so a
  // press picks the session shown in the row even if the order has changed since.
  Element row = div()
                    .with_id("waiting" + std::to_string(index))
                    .row()
                    .items_center()
                    .padding(Edges::xy(10, 0))
                    .rounded(8)
                    .height(px(30));
  row = hover_fill_008(std::move(row));
  if (row_key == shown_key) {
    row.style.background = white(0.08f);
    row.style.text.weight = 600;
    row.style.text.colour = white(0.95f);
  } else {
    row.style.text.colour = white(0.75f);
  }
  row.children.push_back(label(model.title_of_session(row_key)).truncate());
  row.on_press.push_back({1, [&model, k = row_key](PointerEvent& e) {
                            if (e.ctrl) {
                              model.act(action::ShowSession{k});
                            } else {
                              model.act(action::SelectRequests{k});
                            }
                          }});
  return row;
}

// status_message must hold a value, as it is read here without a check; both calls come after a
// test.
Element error_line(const Devaze& model) {
  return label(*model.status_message).with_id("ask-error").text_size(12).text_colour(rgb(0xff6b5e));
}

}  // namespace

// Lays out one of two views: the waiting list alone, or a head with the front request's card below
// it. key supplies the title and the target of Dismiss, whereas the card comes from front_request,
// so the caller must pass the key of that request's session for the two to agree.
Element render_ask_view(Devaze& model, Panel& panel, const std::string& key, ViewContext& context) {
  ViewWindow& window = context.window;
  const auto keys = model.ordered_group_keys();
  const size_t n = keys.size();
  // The screen callback is optional; without one the height is worked out from a default
  // ScreenInfo.
  ScreenInfo screen = model.shell.screen ? model.shell.screen() : ScreenInfo{};
  const float list_height = ask_list_height(work_area_height(screen));

  Element view =
      div().with_id("ask-view").flex_none().width(full()).column().gap(10).padding(Edges::all(12));
  // The list replaces the head and the card. With fewer than two sessions the flag is ignored, so
  // a list left open gives way to the card by itself.
  if (model.panel.show_waiting_list && n >= 2) {
    Element list = div().with_id("waiting-scroll").column().gap(2);
    list.style.max_height = px(list_height);
    list.style.overflow = Overflow::Scroll;
    for (size_t i = 0; i < n; ++i) list.children.push_back(waiting_row(model, i, keys[i], key));
    view.children.push_back(std::move(list));
    if (model.status_message) view.children.push_back(error_line(model));
    return view;
  }

  Element head = div().row().items_center().gap(12);
  Element wrap = div().flex_1();
  // A zero minimum lets the title narrow below its text, so a long one is cut instead of pushing
  // the buttons out.
  wrap.style.min_width = px(0);
  Element title = div().with_id("title").row().items_center().gap(8).weight(600).text_colour(
      white(n >= 2 ? 0.6f : 0.45f));
  title.style.min_width = px(0);
  if (n >= 2) title = hover_text_strong(std::move(title));
  title.children.push_back(label(model.title_of_session(key)).truncate());
  if (n >= 2) {
    // Counts the other sessions: 3 waiting gives "+2".
    Element badge = label("+" + std::to_string(n - 1))
                        .with_id("badge")
                        .flex_none()
                        .row()
                        .items_center()
                        .padding(Edges::xy(6, 0))
                        .height(px(18))
                        .rounded(9999)
                        .bg(white(0.18f))
                        .text_size(11);
    title.children.push_back(std::move(badge));
  }
  // The handler uses the session count of this layout. With a single session a plain press does
  // nothing, while Control still shows the session.
  title.on_press.push_back({1, [&model, key, n](PointerEvent& e) {
                              if (e.ctrl) {
                                model.act(action::ShowSession{key});
                              } else if (n > 1) {
                                model.toggle_waiting_list();
                              }
                            }});
  wrap.children.push_back(std::move(title));
  head.children.push_back(std::move(wrap));
  // One handler serves both buttons: a key dismisses that session, and no key stands for all.
  auto dismiss = [&window, &model](std::optional<std::string> k) { model.act(action::Dismiss{k}); };
  head.children.push_back(dismiss_button("dismiss", "Dismiss", key, dismiss));
  if (n >= 2)
    head.children.push_back(dismiss_button("dismiss-all", "Dismiss all", std::nullopt, dismiss));
  head.children.push_back(label("Esc").flex_none().text_size(12).text_colour(white(0.3f)));
  view.children.push_back(std::move(head));

  if (const AskEntry* shown = model.front_request()) {
    // The page number in the id makes each question page a scroll area of its own.
    Element scroll = div().with_id("ask-scroll" + std::to_string(model.answer.ask_page)).column();
    scroll.style.max_height = px(list_height);
    scroll.style.overflow = Overflow::Scroll;
    if (const auto* questions = std::get_if<std::vector<Question>>(&shown->ask)) {
      scroll.children.push_back(question_card(model, panel, *questions, context));
    } else {
      // Whatever is not a question list is taken as a Permission; std::get would throw if ask held
      // a third type.
      scroll.children.push_back(permission_card(model, std::get<Permission>(shown->ask), context));
    }
    view.children.push_back(std::move(scroll));
  }
  if (model.status_message) view.children.push_back(error_line(model));
  return view;
}

}  // namespace nolm::devaze
