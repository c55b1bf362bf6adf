/*
 * Applies the messages from the key taps, the app link and the parent process to the overlay's
 * state. Link events change the sessions, bots and request groups, while a parent's report waits
 * until its session is known and then enters the done list. Answers to app commands are posted
 * back to the UI thread before their callbacks run. Delayed work made through later() and the text
 * inputs' hooks check a shared flag first, because they can outlive the model.
 */
#include "main/model.h"

#include <algorithm>
#include <ctime>

#include "base/unicode.h"
#include "shared/endpoint.h"

namespace nolm::devaze {

void await_app_answer(const Host& host, const std::shared_ptr<PendingAnswer>& slot,
                      std::chrono::milliseconds limit, std::function<void(AppAnswer)> done) {
  // Both ends run on the UI thread; the first one there wins.
  struct Wait {
    std::function<void(AppAnswer)> done;
    void finish(AppAnswer answer) {
      // The callback is taken out before it is called, so the end that comes second finds none and
      // does nothing.
      if (auto d = std::exchange(done, nullptr)) d(std::move(answer));
    }
  };
  auto wait = std::make_shared<Wait>(Wait{std::move(done)});
  host.after(limit, [wait] { wait->finish(resolve_wait(WaitEnd::TimedOut, std::nullopt)); });
  // The outcome goes through post, so the callback runs on the UI thread whichever thread settles
  // the slot.
  slot->on_settled([wait, post = host.post](PendingAnswer::Outcome outcome) {
    post([wait, outcome = std::move(outcome)] {
      wait->finish(resolve_wait(WaitEnd::Settled, outcome));
    });
  });
}

// With no time limit the callback runs only once the slot settles; a slot that never settles never
// calls it.
void await_app_answer(const Host& host, const std::shared_ptr<PendingAnswer>& slot,
                      std::function<void(AppAnswer)> done) {
  slot->on_settled([done = std::move(done), post = host.post](PendingAnswer::Outcome outcome) {
    post([done, outcome = std::move(outcome)] { done(resolve_wait(WaitEnd::Settled, outcome)); });
  });
}

// Null when there is no link, which callers have to check before they wait on the slot.
std::shared_ptr<PendingAnswer> Devaze::call_devaze_command(std::string name, json::Value args) {
  if (!link) return nullptr;
  return call_app_command(link, std::move(name), std::move(args));
}

// Blocks the calling thread until the loop over the parent's lines ends, and only then reports the
// parent gone. Kinds of line other than the two tested here are passed over.
void read_parent_lines(int fd, EventChannel& channel) {
  read_parent_line_loop(fd, [&](ParentLine line) {
    if (auto* update = std::get_if<WaitingUpdate>(&line)) {
      channel.push(msg::WaitingUpdate{std::move(*update)});
    } else if (std::holds_alternative<PrefsLine>(line)) {
      channel.push(msg::PrefsChanged{});
    }
  });
  channel.push(msg::ParentGone{});
}

Devaze::Devaze(LinkHandle link_handle, EventSender sender, Host h, Timings t)
    : link(std::move(link_handle)), msg_tx(std::move(sender)), host(std::move(h)), timings(t) {
  // The preferences come first because the draft is made with their key.
  prefs = read_pref_word();
  draft = new_panel_state(prefs.key, input_hooks());
  // Read as the draft is made, after its inputs and scroll states.
  composer = load_composer_choices();
  if (auto data = shared::data_dir()) capture_files.folder = captures_folder(*data);
}

TextInputHooks Devaze::input_hooks() {
  // Through the model: the inputs outlive every panel window.
  auto alive = std::weak_ptr<bool>(alive_);
  // False once the model is being destroyed. Each hook asks this before it uses the raw pointer it
  // captured.
  auto live = [alive] {
    auto a = alive.lock();
    return a && *a;
  };
  TextInputHooks hooks;
  hooks.notify = [this, live] {
    if (live()) redraw();
  };
  auto ime = [this, live] {
    if (live() && shell.input_method_changed) shell.input_method_changed();
  };
  // Moving the selection and editing the text both go to the input method through the same hook.
  hooks.selection_changed = ime;
  hooks.text_changed = ime;
  hooks.read_clipboard = [this, live]() -> std::optional<std::string> {
    if (!live() || !shell.read_clipboard) return std::nullopt;
    return shell.read_clipboard();
  };
  hooks.write_clipboard = [this, live](const std::string& text) {
    if (live() && shell.write_clipboard) shell.write_clipboard(text);
  };
  return hooks;
}

Devaze::~Devaze() {
  *alive_ = false;
  // The handler is cleared only if this model set it.
  if (prompt_keys_armed) prompt_keys->clear_prompt_key_handler();
}

// Runs the function only if the model still exists when the delay ends. Without a host timer the
// function is dropped, not run at once.
void Devaze::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (!host.after) return;
  host.after(delay, [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

void Devaze::handle(DevazeMsg message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Tap>) {
          on_summon_tap();
        } else if constexpr (std::is_same_v<M, msg::CaptureKey>) {
          capture_hot_key();
        } else if constexpr (std::is_same_v<M, msg::ShiftAlone>) {
          shift_alone_changed(m.held);
        } else if constexpr (std::is_same_v<M, msg::App>) {
          // Read before the event is applied, since the step after it needs to know whether
          // requests were already waiting.
          const bool were_waiting = !ordered_group_keys().empty();
          const bool arrived = apply_app_event(std::move(m.event));
          redraw();
          after_app_event(arrived, were_waiting);
        } else if constexpr (std::is_same_v<M, msg::WaitingUpdate>) {
          apply_waiting_update(std::move(m.update));
        } else if constexpr (std::is_same_v<M, msg::PrefsChanged>) {
          reload_prefs();
        } else if constexpr (std::is_same_v<M, msg::EnterOrEscape>) {
          on_prompt_key(m.enter);
        } else {
          // Whatever has no branch above ends up here and quits the overlay, so a new kind of
          // message needs a branch of its own.
          parent_gone();
        }
      },
      message);
}

bool Devaze::in_bots_folder(const std::string& project) const {
  return std::any_of(bots.begin(), bots.end(), [&](const Bot& b) { return b.path == project; });
}

// Returns what the request groups answer for a live state or a posted request, and false for every
// other event. Pointers from find_session lead into the session list and must not be kept across a
// change to it.
bool Devaze::apply_app_event(AppEvent event) {
  auto find_session = [&](const std::string& id) -> Session* {
    for (auto& s : session_list)
      if (s.sessionId == id) return &s;
    return nullptr;
  };
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app::Offline>) {
          link_state = link_state::Offline{};
        } else if constexpr (std::is_same_v<E, app::Refused>) {
          link_state = link_state::Refused{std::move(e.reason)};
        } else if constexpr (std::is_same_v<E, app::Sessions>) {
          link_state = link_state::Connected{};
          session_list = std::move(e.sessions);
          // The wanted session is used up by the first list that arrives, found or not. It is
          // selected only if the panel is still open and the target has not changed since the wish
          // was made, so a later choice is not overridden.
          if (auto wanted = std::exchange(summon.wanted, std::nullopt);
              wanted && panel.open && target_generation == summon.wanted_generation &&
              find_session(*wanted))
            select_session(*wanted);
        } else if constexpr (std::is_same_v<E, app::Bots>) {
          bots = std::move(e.bots);
        } else if constexpr (std::is_same_v<E, app::SessionChanged>) {
          Session& s = e.session;
          // An archived session leaves the list, a known one is replaced in place and an unknown
          // one is added at the end.
          if (s.archived == true) {
            std::erase_if(session_list,
                          [&](const Session& o) { return o.sessionId == s.sessionId; });
          } else if (Session* known = find_session(s.sessionId)) {
            *known = std::move(s);
          } else {
            // Paired by the project path, as the views pair a session with its bot.
            if (!in_bots_folder(s.projectPath) && link) link->push(RefreshBots{});
            session_list.push_back(std::move(s));
          }
        } else if constexpr (std::is_same_v<E, app::StatusChanged>) {
          if (Session* known = find_session(e.session_id)) {
            known->status = e.status;
            if (e.modified) known->modified = *e.modified;
          }
          // Requests are kept only while their session is in progress, so any other status drops
          // them.
          if (e.status != "in_progress") groups.drop_session_requests(e.session_id);
        } else if constexpr (std::is_same_v<E, app::TitleChanged>) {
          if (Session* known = find_session(e.session_id)) known->title = std::move(e.title);
        } else if constexpr (std::is_same_v<E, app::LiveState>) {
          return groups.replace_from_live_state(std::move(e.asks), std::move(e.tasks));
        } else if constexpr (std::is_same_v<E, app::AskPosted>) {
          return groups.add_request(std::move(e.entry));
        } else if constexpr (std::is_same_v<E, app::AskSettled>) {
          groups.remove_request(e.session_id, e.request_id);
        } else if constexpr (std::is_same_v<E, app::TasksCounted>) {
          const Session* known = find_session(e.session_id);
          // The count reaching zero drops the requests only when the session itself isn't working;
          // a session missing from the list counts as not working.
          const bool working = known && known->status == "in_progress";
          groups.background_task_counts[e.session_id] = e.count;
          if (e.count == 0 && !working) groups.drop_session_requests(e.session_id);
        } else if constexpr (std::is_same_v<E, app::BotsChanged>) {
          if (link) link->push(RefreshBots{});
        }
        return false;
      },
      event);
}

void Devaze::apply_waiting_update(WaitingUpdate update, size_t attempt) {
  const bool known = std::any_of(session_list.begin(), session_list.end(),
                                 [&](const Session& s) { return s.sessionId == update.id; });
  if (!known) {
    // The session list may not have arrived yet.
    if (attempt + 1 >= timings.waiting_tries) return;
    later(timings.waiting_retry, [this, update = std::move(update), attempt]() mutable {
      apply_waiting_update(std::move(update), attempt + 1);
    });
    return;
  }
  const bool open = panel.open;
  // The user counts as having seen the report if the panel is open or a request is waiting at this
  // moment.
  const bool seen = open || !ordered_group_keys().empty();
  done_list.record(std::move(update), seen);
  if (open) {
    done_list.came_while_open = true;
    ++pill.idle_count;
  }
  redraw();
  if (!open) {
    ring_attention();
    schedule_idle_reset();
  }
  sync_pill();
}

// With the panel closed, a change of preferences brings it up. With it open, the panel is closed
// and opened again only if the placement differs, so the old placement is kept before reading.
void Devaze::reload_prefs() {
  const Placement old = prefs.placement;
  prefs = read_pref_word();
  draft.composer_hint = composer_hint_for(prefs.key);
  redraw();
  if (!panel.open) {
    sync_pill();
    summon_panel();
    return;
  }
  if (prefs.placement != old) {
    hide_panel();
    open_panel();
  }
}

void Devaze::parent_gone() {
  // The running transcription is cancelled before quitting, while the link can still take the
  // command.
  if (dictation.phase != Dictation::Idle && link)
    call_app_command(link, "cancel_transcription", object());
  if (host.quit) host.quit();
}

// An unknown session and one with an empty title both read "Session".
std::string Devaze::title_of_session(const std::string& session_id) const {
  for (const auto& s : session_list) {
    if (s.sessionId == session_id) return s.title.empty() ? "Session" : s.title;
  }
  return "Session";
}

std::string session_cutoff(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Goes back 72 hours, so noon UTC on the 10th gives noon on the 7th. A result before the epoch
  // is raised to 0.
  auto seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 72 * 3600;
  std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// Gives the sessions the switcher shows, newest first, filtered by its text without regard to
// case. The pointers lead into the session list and last only until it changes.
std::vector<const Session*> Devaze::visible_sessions(
    std::chrono::system_clock::time_point now) const {
  const std::string query = to_lower_unicode(trim_white_space(draft.switcher_input->text()));
  const std::string cutoff = session_cutoff(now);
  std::vector<const Session*> out;
  for (const auto& s : session_list) {
    if (s.hidden == true || s.archived == true || s.aside == true) continue;
    // Compared as text, which follows time order because the cutoff is UTC with the year first and
    // fixed widths. A session without a time is left out.
    if (!(s.modified > cutoff)) continue;
    bool match = query.empty();
    if (!match) {
      // A session in a bot's folder is matched by the bot's name alone, not by its own title or
      // project.
      auto bot =
          std::find_if(bots.begin(), bots.end(), [&](const Bot& b) { return b.path == s.cwd; });
      if (bot != bots.end()) {
        match = to_lower_unicode(bot->name).find(query) != std::string::npos;
      } else {
        // Takes the last folder of the path without trailing slashes: "/home/work/app/" gives
        // "app". A lone "/" is kept by the loop and gives an empty name.
        std::string project = s.projectPath;
        while (project.size() > 1 && project.back() == '/') project.pop_back();
        auto slash = project.rfind('/');
        std::string last = slash == std::string::npos ? project : project.substr(slash + 1);
        match = to_lower_unicode(s.title).find(query) != std::string::npos ||
                to_lower_unicode(last).find(query) != std::string::npos;
      }
    }
    if (match) out.push_back(&s);
  }
  // Stable, so sessions with equal times keep the order of the session list.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session* a, const Session* b) { return a->modified > b->modified; });
  return out;
}

void Devaze::sync_answer_state(const AskEntry* front) {
  // The same request, or none, leaves the answers untouched, so what was already picked or typed
  // survives repeated calls.
  if (!front || front->request_id == answer.request_id) return;
  const auto* questions = std::get_if<std::vector<Question>>(&front->ask);
  const size_t n = questions ? questions->size() : 0;
  answer = AnswerState{};
  answer.request_id = front->request_id;
  // One list of answers and one input per question; a permission has none of either.
  answer.ask_answers.assign(n, {});
  for (size_t i = 0; i < n; ++i)
    answer.ask_inputs.push_back(
        std::make_shared<TextInput>("Something else\u2026", 6, input_hooks()));
  redraw();
}

// Picking a label again takes it back. Otherwise a multiple choice adds it and a single choice
// replaces what was there: with A chosen, picking B leaves A and B, or B alone.
void Devaze::update_devaze_input(const std::string& label, size_t question, bool multiple) {
  if (question >= answer.ask_answers.size()) return;
  auto& list = answer.ask_answers[question];
  if (auto it = std::find(list.begin(), list.end(), label); it != list.end()) {
    list.erase(it);
  } else if (multiple) {
    list.push_back(label);
  } else {
    list = {label};
  }
  redraw();
  // In a single choice the free text is an answer too, so picking a label clears and closes it.
  if (!multiple) {
    answer.free_text_open = false;
    if (question < answer.ask_inputs.size() && answer.ask_inputs[question])
      answer.ask_inputs[question]->set_text("");
  }
}

void Devaze::next_question(const AskEntry* front, const std::function<void()>& focus) {
  if (!front || front->is_permission()) return;
  const auto& questions = std::get<std::vector<Question>>(front->ask);
  // With two questions, page 0 moves on to page 1, and from there the answers are sent.
  if (answer.ask_page + 1 < questions.size()) {
    ++answer.ask_page;
    answer.free_text_open = false;
    redraw();
    if (focus) focus();
    return;
  }
  // The timer of 0 ms lets the current event finish before the answers go; without a timer they go
  // at once.
  if (host.after) {
    host.after(std::chrono::milliseconds(0), [this] { answer_questions(); });
  } else {
    answer_questions();
  }
}

// Sets or clears the handler only when the offer changes, so repeated calls do nothing. Without a
// channel it stays unarmed, and a later call tries again.
void Devaze::sync_prompt_keys(bool offered) {
  if (offered && !prompt_keys_armed) {
    if (!msg_tx) return;
    // Held weakly, so the handler neither keeps the channel alive nor pushes to one that is gone.
    std::weak_ptr<EventChannel> sender = msg_tx;
    prompt_keys->set_prompt_key_handler([sender](bool enter) {
      if (auto s = sender.lock()) s->push(msg::EnterOrEscape{enter});
    });
    prompt_keys_armed = true;
  } else if (!offered && prompt_keys_armed) {
    prompt_keys->clear_prompt_key_handler();
    prompt_keys_armed = false;
  }
}

void Devaze::capture_hot_key() { start_capture(); }
void Devaze::close_bar_menu() {
  // 255 stands for no open menu, the value the panel's keys test for.
  composer.open_menu = 255;
  composer.focus_request = 0;
  redraw();
}
void Devaze::open_effort_submenu(std::string model_id) {
  composer.effort_menu_model = std::move(model_id);
  redraw();
}
void Devaze::toggle_settings() {
  panel.settings_open = !panel.settings_open;
  redraw();
}
void Devaze::close_settings() {
  panel.settings_open = false;
  redraw();
}
void Devaze::toggle_waiting_list() {
  panel.show_waiting_list = !panel.show_waiting_list;
  redraw();
}
void Devaze::set_capsule_timer(bool shown) {
  hover.capsule_timer = shown;
  redraw();
}
void Devaze::set_capture_hint(bool hovered) {
  hover.capture_hint = hovered;
  redraw();
}
void Devaze::set_mic_hovered(bool hovered) {
  hover.mic = hovered;
  redraw();
}
// Shift held alone is the drawing switch; without an ink session it has no effect.
void Devaze::shift_alone_changed(bool held) { set_ink_drawing(held); }

}  // namespace nolm::devaze
