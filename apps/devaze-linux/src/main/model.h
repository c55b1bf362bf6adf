#pragma once
// The overlay's one root model and the messages its pump applies. Qt-free:
// the UI thread's event loop hands messages in and gives the model its
// timers, its quit and its redraw through `Host`. The model's state is
// grouped by concern, each group in a header of its own beside this one
// with the timers it needs. NAMES.md beside this file maps the names other
// descriptions of the overlay use onto these.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_state.h"
#include "draft/composer_draft.h"
#include "main/actions.h"
#include "main/answers.h"
#include "main/composer.h"
#include "main/dictation.h"
#include "main/dictation_state.h"
#include "main/done_list.h"
#include "main/drawing_state.h"
#include "main/host.h"
#include "main/hover.h"
#include "main/panel_window.h"
#include "main/pill_window.h"
#include "main/prompt_keys.h"
#include "main/screen_capture.h"
#include "main/send_state.h"
#include "main/shell.h"
#include "main/summon.h"
#include "main/timer.h"
#include "main/waiting.h"
#include "prefs/prefs.h"
#include "server/calls.h"
#include "server/parent_lines.h"
#include "server/timings.h"

namespace nolm::devaze {

namespace msg {
struct Tap {};
struct CaptureKey {};
struct ShiftAlone {
  bool held = false;
};
struct App {
  AppEvent event;
};
struct WaitingUpdate {
  devaze::WaitingUpdate update;
};
struct PrefsChanged {};
struct EnterOrEscape {
  bool enter = false;
};
struct ParentGone {};
}  // namespace msg

using DevazeMsg =
    std::variant<msg::Tap, msg::CaptureKey, msg::ShiftAlone, msg::App, msg::WaitingUpdate,
                 msg::PrefsChanged, msg::EnterOrEscape, msg::ParentGone>;
using EventChannel = MessageQueue<DevazeMsg>;
using EventSender = std::shared_ptr<EventChannel>;

namespace link_state {
struct Connecting {};
struct Connected {};
struct Offline {};
struct Refused {
  std::string reason;
};
}  // namespace link_state
using LinkState = std::variant<link_state::Connecting, link_state::Connected, link_state::Offline,
                               link_state::Refused>;

// One key press that reaches the panel: its name ("enter", "escape", "up",
// "down", or the character typed) and the modifiers held.
struct PanelKey {
  std::string key;
  bool control = false, alt = false, shift = false, platform = false, function = false;
};
// From the view kit's key string ("ctrl-shift-enter", "super-2", …).
PanelKey panel_key_from(std::string_view keys);

// The own windows hidden for a grab, in hiding order.
struct HiddenWindows {
  std::vector<OwnWindow> windows;
  bool ink = false;  // the ink layer, between the panel and the pill
  NativeWindow previous_foreground = 0;
  bool own_foreground = false;
};

struct Devaze {
  Devaze(LinkHandle link, EventSender sender, Host host, Timings timings = {});
  ~Devaze();

  // What the program hands in.
  LinkHandle link;
  EventSender msg_tx;
  Host host;
  Timings timings;
  Shell shell;
  // The Enter and Escape slot the hook thread follows, and whether the
  // model filled it.
  std::shared_ptr<PromptKeySlot> prompt_keys = std::make_shared<PromptKeySlot>();
  bool prompt_keys_armed = false;
  // The overlay's settings in devaze.json, read again when they change.
  DevazePrefs prefs;

  // What the app tells: the connection, the sessions and bots, and the
  // agents' pending requests.
  LinkState link_state = link_state::Connecting{};
  std::vector<Session> session_list;
  std::vector<Bot> bots;
  WaitingData groups;

  // What the panel is about: where the composer sends (its generation
  // counts the choices: what a send or a summon began for an earlier one
  // does not move it), the waiting session picked, the card's answer, the
  // composer and its draft, and the status line.
  SendTarget target = target::None{};
  uint64_t target_generation = 0;
  std::optional<std::string> selected_request_key;
  AnswerState answer;
  ComposerChoices composer;
  ComposerDraft draft;
  std::optional<std::string> status_message;

  // The concerns, each with its own timers.
  PanelWindow panel;
  PillWindow pill;
  // Set once a pill or panel has been shown: the ink layer then lies over
  // the live screen.
  bool window_shown = false;
  SummonState summon;
  HoverState hover;
  DoneListState done_list;
  // The list of reports is shown on the pill.
  bool done_list_open = false;
  SendState sending;
  DictationState dictation;
  // Drawing on the screen (ink.cpp): the ink session while dictation
  // records, the frozen screen behind its layer, whether the layer's Qt
  // window is open, the drawing that waits for its commit, the counter that
  // lets only the last pause commit it, and the hint of the first starts.
  std::optional<InkSession> ink_session;
  std::optional<CaptureImage> ink_screenshot;
  bool ink_overlay_window = false;
  std::optional<PendingInk> pending_ink;
  uint64_t ink_pause_count = 0;
  bool draw_hint = false;  // "Hold Shift to draw" is shown
  std::optional<CaptureRecord> capture;
  std::optional<CaptureState> capture_view;
  CaptureFiles capture_files;

  // A command from a flow that holds only the model (dictation): none, and
  // nothing sent, without a link.
  std::shared_ptr<PendingAnswer> call_devaze_command(std::string name, json::Value args);

  // The pump's one entry: applies one message to completion.
  void handle(DevazeMsg message);

  // True when a new pending request came in.
  bool apply_app_event(AppEvent event);
  void apply_waiting_update(WaitingUpdate update, size_t attempt = 0);
  void reload_prefs();
  void parent_gone();

  std::string title_of_session(const std::string& session_id) const;
  std::vector<std::string> ordered_group_keys() const { return groups.ordered_group_keys(); }
  std::vector<const Session*> visible_sessions(std::chrono::system_clock::time_point now) const;
  void sync_answer_state(const AskEntry* front);
  void update_devaze_input(const std::string& label, size_t question, bool multiple);
  // `focus` moves the keyboard to the calling view's next answer box.
  void next_question(const AskEntry* front, const std::function<void()>& focus);
  void sync_prompt_keys(bool offered);

  // The request the panel's card is about: the chosen session's first
  // request, else the first waiting session's.
  const AskEntry* front_request() const;

  // Opening, summoning and hiding the panel; the pill follows.
  void sync_pill();
  void resize_devaze_window(OwnWindow window, float w, float h);
  void open_panel();
  void summon_panel();
  void hide_panel();
  void after_app_event(bool arrived, bool were_waiting);
  // Sessions already seen leave the done list with their notes and rows;
  // a pending quiet spell is dropped.
  void forget_seen_waiting();
  void select_session(std::optional<std::string> session_id);
  void open_session(const std::string& session_id);
  void show_activity_session(const std::string& session_id);
  void show_in_desktop(const std::string& session_id);

  // Timers of the pill: resting on it, the pointer inside it, the done
  // list's hover, the quiet spell and the attention look.
  void set_peek_hover(bool hovering);
  void set_pointer_inside(bool inside);
  void set_done_hovered(bool hovered);
  void schedule_idle_reset();
  void idle_reset();
  bool has_idle_summary() const;
  void ring_attention();

  // The hook thread's gestures and the card flows. Dictation, capture,
  // drawing and answering come later: each says so in the notice.
  void on_summon_tap();
  void capture_hot_key();

  // The screen capture (capture_flow.cpp): the grab, the capture window,
  // the cut, the save and the flight into the pill or panel.
  void start_capture();
  void capture_chosen(bool use_selection);
  void finish_capture(std::optional<CaptureSelection> selection);
  // The capture window's edits: nothing without a capture; redraws.
  void capture_update(const std::function<void(CaptureState&)>& edit);
  // A key in the capture window; false when it does nothing.
  bool capture_key_pressed(const std::string& key, bool control);
  HiddenWindows hide_own_windows();
  void restore_own_windows(const HiddenWindows& hidden);
  void show_own_windows(const HiddenWindows& hidden, bool shown);
  void raise_topmost(OwnWindow window);
  // Runs `done` once the flight's window has closed.
  void fly_into_panel(const CaptureImage& image, CaptureRect rect, float scale,
                      std::function<void()> done);
  void shift_alone_changed(bool held);
  void on_prompt_key(bool enter);

  // Dictation through the desktop app (dictation.cpp).
  void toggle_dictation();
  void start_dictation();
  void stop_dictation(bool send);
  void retry_dictation();
  void cancel_dictation();
  // None without a link; fires once the cut's words are placed (or not).
  std::optional<CompletionHandle> cut_dictation(uint64_t placeholder);
  // Runs `then` once the cut's words are placed (at once without a cut),
  // never after the model is gone.
  std::function<void()> after_transcript(std::optional<CompletionHandle> transcript,
                                         std::function<void()> then);
  DictationResult apply_dictation_outcome(const AppAnswer& answer);
  void end_ink_session();

  // Drawing on the screen (ink.cpp).
  void open_ink_overlay();
  void set_ink_drawing(bool drawing);
  // The layer's pointer, at logical points of the screen.
  void ink_pressed(CapturePoint at);
  void ink_moved(CapturePoint at);
  void ink_released();
  void ink_drawing_started();
  void pause_ink();
  void commit_ink();
  // The frozen mode's grab after the own windows are gone, then the layer.
  void ink_start_task(HiddenWindows hidden);
  // The image of a commit (grabbed live or cut from the frozen screen), its
  // saving and flight, then the placeholder settled after the words before.
  void commit_ink_task(HiddenWindows hidden, std::optional<CaptureRect> crop, bool live,
                       std::vector<Stroke> fresh, std::optional<CaptureImage> screenshot,
                       PendingInk pending);
  void close_ink_overlay_if_idle();
  void close_ink_overlay();

  // Sending the composer's draft (send.cpp).
  void send_draft(std::optional<QueuedSend> queued = std::nullopt);
  bool queue_send(bool awaiting_transcript);
  void fire_queued_send();
  void start_flash_timer(Timer::Turn turn);
  // Pieces, typed text, the picker or a menu open, or dictation not idle.
  bool composer_in_use() const;

  // The panel's keys (keys.cpp): the request the card offers, when the
  // composer is not in the way; one key press; the task list's highlight and
  // typed text queued into the draft.
  const AskEntry* offered_request() const;
  void panel_key_down(const PanelKey& key, bool answer_box_focused,
                      const std::function<void()>& focus_panel = {});
  void step_session_pick(int step);
  void queue_typed_text();
  void keep_target_visible(std::optional<std::string> session_id);
  void select_request_key(const std::string& session_id);
  void dismiss_requests(std::optional<std::string> session_id);

  // Answering the request in front (answers.cpp).
  void answer_questions();
  void respond_permission(const std::string& option_id);
  void open_free_text();
  void previous_question();
  void skip_question_page(const std::function<void()>& focus);
  void toggle_show_command();

  // A control's action from the one table (actions.h); `focus` is the
  // focus target an action moves to after its update.
  void act(ControlAction action, std::function<void()> focus = {});

  // The composer's choices and lists (composer.cpp). Each redraws.
  void toggle_menu(uint8_t menu);
  void choose_project(const std::string& path);
  void choose_harness(const std::string& harness);
  void choose_model(const std::string& model_id, std::optional<std::string> effort = {});
  void choose_stance(const std::string& stance);
  void toggle_worktree();
  void toggle_task_list();
  void set_task_list(bool open);
  void load_projects_and_agents();
  void load_models();
  // Dropped files that name regular files join the draft as attachments.
  void attach_dropped_files(const std::vector<std::string>& paths);
  void remove_draft_piece(uint64_t id);

  // Merging a waiting task's pull request (merge.cpp): the method choice,
  // then merge_pr; success takes the task off its report.
  void start_merge_choice(const std::string& task_id);
  void cancel_merge_choice(const std::string& task_id);
  void merge_pr(const std::string& session_id, const std::string& task_id,
                const std::string& method);
  // The settings menu's choices: written, recorded, and applied.
  void choose_placement(Placement value);
  void set_mode(Mode value);
  // Only records the placement; moves nothing and redraws nothing.
  void set_placement(Placement value);

  // The views' own updates: each changes its flag and redraws.
  // An outside press closes the composer bar's open menu and gives the
  // composer's input the focus back.
  void close_bar_menu();
  void open_effort_submenu(std::string model_id);
  void toggle_settings();
  void close_settings();
  void toggle_waiting_list();
  void set_capsule_timer(bool shown);
  void set_capture_hint(bool hovered);
  void set_mic_hovered(bool hovered);

 private:
  void redraw() const {
    if (host.notify) host.notify();
  }
  void capture_task(HiddenWindows hidden);
  void wait_for_answer(const std::shared_ptr<PendingAnswer>& slot, std::chrono::milliseconds limit,
                       std::function<void(AppAnswer)> done);
  void poll_dictation_level(uint64_t generation);
  void request_transcript(std::string command, json::Value args, bool send);
  void recording_began();
  void finish_capture_task(Result<std::filesystem::path> saved,
                           std::optional<CaptureSelection> selection, uint64_t piece_id,
                           std::optional<CompletionHandle> transcript);
  struct SendJob;
  void finish_send(std::shared_ptr<SendJob> job);
  void finish_send_outcome(const std::shared_ptr<SendJob>& job, AppAnswer outcome);
  void send_card_answer(const AskEntry& request, std::string command, json::Value args,
                        std::string label);
  TextInputHooks input_hooks();
  void after_event(std::function<void()> fn);
  bool in_bots_folder(const std::string& project) const;
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  void dismiss_done();
  void play(Sound sound) const {
    if (shell.play) shell.play(sound);
  }
  // Timers and answers that arrive after the model is gone do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The time text a session's "modified" is compared against: now minus 72
// hours, "YYYY-MM-DDTHH:MM:SSZ" (zero before 1970).
std::string session_cutoff(std::chrono::system_clock::time_point now);

// Waits on the UI thread for a reply slot with a limit: `done` runs once,
// there, with the answer, "No answer from Nolm." when the slot is cancelled,
// or "Nolm didn't answer in time." at the limit (a late answer is dropped).
void await_app_answer(const Host& host, const std::shared_ptr<PendingAnswer>& slot,
                      std::chrono::milliseconds limit, std::function<void(AppAnswer)> done);
// The same with no limit, for answers that may take as long as the work
// behind them (the lists, a merge): only the answer or the slot's end
// finishes it.
void await_app_answer(const Host& host, const std::shared_ptr<PendingAnswer>& slot,
                      std::function<void(AppAnswer)> done);

// The parent-line reader's body: each line's message on the channel, then
// ParentGone when the input ends.
void read_parent_lines(int fd, EventChannel& channel);

}  // namespace nolm::devaze
