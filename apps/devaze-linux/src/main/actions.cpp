/*
 * Maps each control action to the Devaze methods that carry it out. One visitor serves both ways
 * of running: at once during the event, or handed to after_event together with the action's
 * values. Which way is taken depends only on the action's place in the ControlAction variant.
 */
#include "main/actions.h"

#include "main/model.h"

namespace nolm::devaze {

namespace {

// Joins a set of lambdas into one visitor by inheriting the call operator of each, so std::visit
// picks the lambda by the alternative's type.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Lets Cases{...} deduce its base types from the lambdas it is given.
template <class... F>
Cases(F...) -> Cases<F...>;

}  // namespace

void Devaze::act(ControlAction action, std::function<void()> focus) {
  // `focus` is captured by value, since a deferred run happens after act has returned.
  auto run = [this, focus](ControlAction& a) {
    using namespace action;
    // There is no catch-all case, so an alternative added to ControlAction without a lambda here
    // does not compile.
    std::visit(Cases{
                   [&](ToggleMenu& m) { toggle_menu(m.menu); },
                   [&](ToggleWorktree&) { toggle_worktree(); },
                   [&](ChooseModelWithEffort& m) { choose_model(m.model, m.effort); },
                   [&](ChooseModel& m) { choose_model(m.model); },
                   [&](ChooseStance& m) { choose_stance(m.stance); },
                   [&](PreviousQuestion&) {
                     // The page changes first, so `focus` acts on the new state.
                     previous_question();
                     if (focus) focus();
                   },
                   [&](OpenOwnText&) {
                     open_free_text();
                     if (focus) focus();
                   },
                   [&](SkipQuestion&) { skip_question_page(focus); },
                   [&](FlipDetails&) { toggle_show_command(); },
                   [&](Send&) { send_draft(); },
                   [&](ToggleDictation&) { toggle_dictation(); },
                   [&](RetryDictation&) { retry_dictation(); },
                   [&](RemovePiece& m) { remove_draft_piece(m.id); },
                   [&](AttachDroppedFiles& m) { attach_dropped_files(m.paths); },
                   [&](ChooseProject& m) { choose_project(m.path); },
                   [&](ChooseHarness& m) { choose_harness(m.harness); },
                   [&](ChoosePlacement& m) { choose_placement(m.placement); },
                   [&](SetMode& m) { set_mode(m.mode); },
                   [&](Summon&) {
                     // With the panel already open this does nothing.
                     if (!panel.open) summon_panel();
                   },
                   [&](AnswerPermission& m) { respond_permission(m.option_id); },
                   [&](SendAnswers&) { answer_questions(); },
                   [&](Capture&) { capture_hot_key(); },
                   [&](Hide&) { hide_panel(); },
                   [&](CancelAndHide&) {
                     // Any dictation, also one being transcribed, which
                     // hide_panel alone leaves to finish.
                     cancel_dictation();
                     hide_panel();
                   },
                   [&](MoveTextIntoDraft&) { queue_typed_text(); },
                   [&](TargetTask& m) { keep_target_visible(m.session_id); },
                   [&](NewTask&) { select_session(std::nullopt); },
                   [&](MoveHighlight& m) { step_session_pick(m.step); },
                   [&](Dismiss& m) { dismiss_requests(m.session_id); },
                   [&](SelectRequests& m) { select_request_key(m.session_id); },
                   [&](OpenSession& m) { open_session(m.session_id); },
                   [&](ShowSession& m) { show_in_desktop(m.session_id); },
                   [&](ShowActivitySession& m) { show_activity_session(m.session_id); },
                   [&](PillHover& m) { set_peek_hover(m.hovering); },
                   [&](PanelHover& m) { set_pointer_inside(m.inside); },
                   [&](ResizeWindow& m) { resize_devaze_window(m.window, m.w, m.h); },
                   [&](ToggleTaskList&) { toggle_task_list(); },
               },
               a);
  };
  // Decided by index: FlipDetails at 8 runs now, Send at 9 waits. Reordering the variant therefore
  // changes when actions run.
  if (!is_deferred(action)) {
    run(action);
    return;
  }
  // The action moves into the closure, which has to be mutable because `run` takes it by non-const
  // reference.
  after_event([run, action = std::move(action)]() mutable { run(action); });
}

}  // namespace nolm::devaze
