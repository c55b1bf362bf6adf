// Sending the composer's draft: as the first message of a new task or the
// next message of a session, held back while a piece is still being made,
// and put back with the error when it fails.
#include <algorithm>

#include "base/unicode.h"
#include "base/uuid.h"
#include "main/model.h"
#include "main/send.h"
#include "panel/choices.h"
#include "panel/composer_labels.h"

namespace nolm::devaze {

namespace {

bool holds(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Absent text becomes an explicit null, so its key stays in the object.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

}  // namespace

// One accepted send, shared with the answer callbacks because they run after send_draft has
// returned. It keeps the pieces and typed text, since the draft is emptied at once and a failure
// has to rebuild it.
struct Devaze::SendJob {
  AssembledPrompt assembled;
  std::vector<SentPiece> pieces;
  std::string typed;
  SendTarget target;
  std::optional<std::string> new_session_id;
  // send_msg for a new task, get_session_by_id for a message; none when
  // nothing could be sent.
  std::shared_ptr<PendingAnswer> slot;
  // The target generation when the send was accepted or, for a held one, queued. If it still
  // matches on success, finish_send_outcome selects the session.
  uint64_t generation = 0;
};

// While this is true the flash timer leaves the panel open. Text of white space alone counts here,
// unlike in finish_send_outcome, which trims first.
bool Devaze::composer_in_use() const {
  return !draft.pieces.empty() || !draft.composer_input->text().empty() || composer.picker_open ||
         composer.open_menu != 255 || dictation.phase != Dictation::Idle;
}

// With a host that can post, fn runs later and is dropped if the model is gone by then. Without
// one it runs inside this call, so a caller must be ready for both.
void Devaze::after_event(std::function<void()> fn) {
  if (host.post) {
    host.post([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
      auto a = alive.lock();
      if (a && *a) fn();
    });
  } else {
    fn();
  }
}

// Without `queued` this sends the typed text and the pieces no held send owns; with it, only the
// pieces in piece_group, to the target stored when it was queued. A send whose pieces aren't all
// made goes to, or back to, the queue. Otherwise the draft is emptied before the answer is known,
// and finish_send takes over.
void Devaze::send_draft(std::optional<QueuedSend> queued) {
  if (!queued) {
    // Recording: the dictation flow stops it and sends once the words are in.
    if (dictation.phase == Dictation::Recording) {
      stop_dictation(true);
      return;
    }
    if (dictation.phase != Dictation::Idle) return;
  }
  std::vector<uint64_t> chosen;
  if (queued) {
    chosen = draft.piece_group.value_or(std::vector<uint64_t>{});
  } else {
    // With pieces 1 and 2 held by a queued send and 3 added since, only 3 is chosen.
    for (const DraftPiece& p : draft.pieces)
      if (!draft.piece_group || !holds(*draft.piece_group, p.id)) chosen.push_back(p.id);
  }
  const bool waits =
      std::any_of(draft.pieces.begin(), draft.pieces.end(),
                  [&](const DraftPiece& p) { return p.excluded && holds(chosen, p.id); });
  if (waits) {
    if (!queued) {
      queue_send(false);
    } else {
      // The group was not touched yet, so the put-back send still owns the same pieces.
      sending.queued = std::move(queued);
    }
    return;
  }
  // The queued send goes now with the pieces it held.
  if (queued) draft.piece_group.reset();
  // Copied now because remove_pieces below takes the originals out of the draft.
  std::vector<SentPiece> sent;
  for (const DraftPiece& p : draft.pieces) {
    if (!holds(chosen, p.id) || p.excluded) continue;
    sent.push_back({p.input ? p.input->text() : std::string(), p.path, p.creator_flag});
  }
  // A held send has no typed text of its own: queue_send already turned it into a piece. What is
  // in the input now was typed later and stays there.
  const std::string typed = queued ? std::string() : draft.composer_input->text();

  const std::string& harness = composer.harness;
  const std::string model = model_for_harness(harness, composer.models, composer.model_lists);
  std::optional<std::string> effort;
  if (const Model* chosen = chosen_model(composer))
    effort = effort_for_model(*chosen, composer.efforts);
  // Used for a new task only; a message to a session takes that session's own settings in
  // finish_send.
  json::Value settings = object({
      {"harness", json::Value::string(harness)},
      {"model", json::Value::string(model)},
      {"effort", text_or_null(effort)},
      {"permissionMode", json::Value::string(effective_stance(harness, composer.stance))},
      {"cwd", text_or_null(composer.project)},
      {"useWorktree",
       json::Value::boolean(worktree_on(composer.project, composer.worktreeByProject))},
  });

  const SendTarget send_target = queued ? queued->target : target;
  AssembledPrompt assembled = assemble_prompt(sent, typed);
  // These checks come before the draft is emptied, so a send refused here leaves the text and
  // pieces in place.
  if (std::holds_alternative<target::None>(send_target)) return;
  if (assembled.prompt.empty() && assembled.attachment_paths.empty()) return;
  if (sending.busy) return;
  if (auto* existing = std::get_if<target::Existing>(&send_target)) {
    // A message to a session takes it off the finished reports.
    done_list.forget(existing->session_id);
  } else if (!composer.project) {
    status_message = "Pick a project first.";
    redraw();
    return;
  }
  if (!queued) draft.composer_input->set_text("");
  const uint64_t generation = queued ? queued->target_generation : target_generation;

  if (!queued) status_message.reset();
  remove_pieces(draft, chosen);
  composer.picker_open = false;
  composer.open_menu = 255;
  // Set before finish_send, which can fail at once and clear it; set afterwards, it would stay
  // true and block later sends.
  sending.busy = true;
  redraw();
  const Timer::Turn flash = sending.confirm("Sent");
  play(Sound::Sent);
  start_flash_timer(flash);

  auto job = std::make_shared<SendJob>();
  job->assembled = std::move(assembled);
  job->pieces = std::move(sent);
  job->typed = typed;
  job->target = send_target;
  job->generation = generation;
  if (auto* existing = std::get_if<target::Existing>(&send_target)) {
    // Without a link the slot stays empty, which finish_send reports as not reachable.
    if (link)
      job->slot = call_app_command(link, "get_session_by_id",
                                   object({{"sessionId", json::Value::string(existing->session_id)},
                                           {"turns", json::Value::unsigned_number(0)}}));
  } else {
    // The id is made here, so success can select the new session without reading it from the
    // answer.
    job->new_session_id = to_string(new_uuid_v4());
    json::Value args = settings;
    auto& m = args.members();
    m.emplace_back("sessionId", json::Value::string(*job->new_session_id));
    m.emplace_back("prompt", json::Value::string(job->assembled.prompt));
    m.emplace_back("fast", json::Value::boolean(false));
    m.emplace_back("branch", json::Value::null());
    m.emplace_back("worktreeName", json::Value::null());
    m.emplace_back("baseRef", json::Value::null());
    std::vector<json::Value> paths;
    for (const auto& p : job->assembled.attachment_paths) paths.push_back(json::Value::string(p));
    m.emplace_back("attachmentPaths", json::Value::array(std::move(paths)));
    m.emplace_back("isNewSession", json::Value::boolean(true));
    m.emplace_back("device", json::Value::string("devaze"));
    m.emplace_back("sentAt", json::Value::string(sent_at_now()));
    if (link) job->slot = call_app_command(link, "send_msg", std::move(args));
  }
  finish_send(std::move(job));
}

// Holds the draft back until its pieces are made. There is one queue place: a second call for the
// same target joins the waiting send, while one for another target is refused with the draft
// unchanged.
bool Devaze::queue_send(bool awaiting_transcript) {
  if (sending.queued && sending.queued->target != target) {
    status_message = "The last message is still waiting on its screenshot.";
    redraw();
    return false;
  }
  // The typed text becomes a piece so that it travels with the group and leaves the input free for
  // the next message.
  const std::string typed(trim_white_space(draft.composer_input->text()));
  if (!typed.empty()) {
    push_text_piece(draft, typed, false);
    draft.composer_input->set_text("");
  }
  if (!sending.queued) {
    sending.queued = QueuedSend{target, target_generation, false};
    draft.piece_group.emplace();
  }
  // Joining adds only new ids: a group of 1 and 2 with piece 3 in the draft becomes 1, 2, 3.
  for (const DraftPiece& p : draft.pieces)
    if (!holds(*draft.piece_group, p.id)) draft.piece_group->push_back(p.id);
  if (awaiting_transcript) sending.queued->awaiting_transcript = true;
  redraw();
  return true;
}

// Sends the held message once no send is in flight, its transcript is in and none of its pieces is
// still being made. Otherwise it does nothing, so it can be called after any change that might
// free the queue.
void Devaze::fire_queued_send() {
  if (sending.busy || !sending.queued || sending.queued->awaiting_transcript) return;
  const std::vector<uint64_t> ids = draft.piece_group.value_or(std::vector<uint64_t>{});
  if (std::any_of(draft.pieces.begin(), draft.pieces.end(),
                  [&](const DraftPiece& p) { return p.excluded && holds(ids, p.id); }))
    return;
  // Emptied before the call because send_draft may put the same send back.
  std::optional<QueuedSend> queued = std::exchange(sending.queued, std::nullopt);
  send_draft(std::move(queued));
}

void Devaze::start_flash_timer(Timer::Turn turn) {
  // The generation is captured at the start, so a flash that was replaced or cleared meanwhile is
  // left alone. The panel is hidden only when no groups are listed and the composer is unused;
  // otherwise just the label goes.
  sending.flash_timer.start(
      turn, host, timings.flash, [this, generation = sending.confirmation_generation] {
        if (!sending.confirmation || sending.confirmation_generation != generation) return;
        if (!ordered_group_keys().empty() || composer_in_use()) {
          sending.confirmation.reset();
          redraw();
          return;
        }
        hide_panel();
      });
}

// A new task needs one answer, to the send_msg already under way. A message needs two: the session
// is fetched first, and its harness, model and other settings go into the send_msg that follows.
// Each path ends in finish_send_outcome, which clears the busy flag.
void Devaze::finish_send(std::shared_ptr<SendJob> job) {
  if (!job->slot || !host.after || !host.post) {
    finish_send_outcome(job, AppAnswer::failure(kNotReachable));
    return;
  }
  // The answer can arrive after the model is gone, so each callback checks this before touching
  // `this`.
  auto alive = std::weak_ptr<bool>(alive_);
  auto slot = std::exchange(job->slot, nullptr);
  if (job->new_session_id) {
    await_app_answer(host, slot, timings.answer_limit, [this, alive, job](AppAnswer answer) {
      auto a = alive.lock();
      if (!a || !*a) return;
      finish_send_outcome(job, std::move(answer));
    });
    return;
  }
  await_app_answer(host, slot, timings.answer_limit, [this, alive, job](AppAnswer answer) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (!answer.ok) {
      finish_send_outcome(job, std::move(answer));
      return;
    }
    auto session = json::from_value<Session>(answer.value);
    if (!session || answer.value.kind() != json::Value::Kind::Object) {
      finish_send_outcome(job, AppAnswer::failure("That task is gone."));
      return;
    }
    // Checked again because the link may have gone while the session was being fetched.
    if (!link) {
      finish_send_outcome(job, AppAnswer::failure(kNotReachable));
      return;
    }
    const auto& id = std::get<target::Existing>(job->target).session_id;
    std::vector<json::Value> paths;
    for (const auto& p : job->assembled.attachment_paths) paths.push_back(json::Value::string(p));
    json::Value args = object({
        {"sessionId", json::Value::string(id)},
        {"prompt", json::Value::string(job->assembled.prompt)},
        {"attachmentPaths", json::Value::array(std::move(paths))},
        {"harness", json::Value::string(session->harness)},
        {"model", json::Value::string(session->model)},
        {"effort", text_or_null(session->effort)},
        {"permissionMode", json::Value::string(session->permissionMode)},
        {"fast", json::Value::boolean(session->fast.value_or(false))},
        {"cwd", json::Value::string(session->cwd)},
        {"branch", json::Value::null()},
        {"useWorktree", json::Value::boolean(false)},
        {"worktreeName", json::Value::null()},
        {"baseRef", json::Value::null()},
        {"isNewSession", json::Value::boolean(false)},
        {"device", json::Value::string("devaze")},
        {"sentAt", json::Value::string(sent_at_now())},
    });
    auto sent = call_app_command(link, "send_msg", std::move(args));
    await_app_answer(host, sent, timings.answer_limit, [this, alive, job](AppAnswer answer) {
      auto a = alive.lock();
      if (!a || !*a) return;
      finish_send_outcome(job, std::move(answer));
    });
  });
}

// Success selects the session, or only remembers it when the target has moved on. Failure puts the
// message back if the composer is empty or still aimed at the same target; otherwise it goes to
// the clipboard, so a draft for another target isn't mixed with it.
void Devaze::finish_send_outcome(const std::shared_ptr<SendJob>& job, AppAnswer outcome) {
  if (outcome.ok) {
    // Cleared before fire_queued_send, which returns at once while a send is busy.
    sending.busy = false;
    const std::string id = job->new_session_id ? *job->new_session_id
                                               : std::get<target::Existing>(job->target).session_id;
    if (target_generation == job->generation) {
      select_session(id);
    } else {
      write_pref_text("lastSession", id);
      redraw();
    }
    fire_queued_send();
    return;
  }
  std::string error = std::move(outcome.error);
  const bool matches = target == job->target;
  const bool empty = draft.pieces.empty() && trim_white_space(draft.composer_input->text()).empty();
  if (empty) {
    draft.composer_input->set_text(job->typed);
  } else if (!matches) {
    if (shell.write_clipboard) shell.write_clipboard(clipboard_text(job->pieces, job->typed));
    error += " The message is on the clipboard.";
  }
  // With no confirmation left, a flash timer still running does nothing and can't hide the panel
  // that shows the error.
  sending.confirmation.reset();
  sending.busy = false;
  if (matches || empty) {
    target = job->target;
    // The returned message goes ahead of what was added since. Sent piece A with typed text "x",
    // then a new piece B, gives A, x, B; the input keeps its newer text.
    std::vector<DraftPiece> later_pieces = std::move(draft.pieces);
    draft.pieces.clear();
    for (const SentPiece& p : job->pieces) {
      if (p.path) {
        push_file_piece(draft, *p.path);
      } else {
        push_text_piece(draft, p.text, p.kind);
      }
    }
    if (!empty && !trim_white_space(job->typed).empty()) push_text_piece(draft, job->typed, false);
    for (auto& p : later_pieces) draft.pieces.push_back(std::move(p));
  }
  redraw();
  if (!panel.open) open_panel();
  // Set after the panel opens, so the error is the last status written.
  status_message = std::move(error);
  redraw();
  fire_queued_send();
}

}  // namespace nolm::devaze
