// Dictation through the desktop app's six commands: the phases, the level
// poll that feeds the orb, the transcript placed into the draft, the cuts
// around a screenshot or a drawing, the retry and the cancel. The app
// records and transcribes; the overlay only asks and places the words.
#include "main/dictation.h"

#include "base/unicode.h"
#include "main/model.h"

namespace nolm::devaze {

namespace {

std::optional<std::string> text_member(const json::Value* v, std::string_view key) {
  return v ? json_text_field(*v, key) : std::nullopt;
}

// A missing kind reads as an empty string, which matches no named case and so ends in the callers'
// fallback branches.
std::string kind_of(const json::Value& v) { return json_text_field(v, "kind").value_or(""); }

// The level may arrive as any of the three JSON number kinds, a whole 0 or 1 included; a failure
// or another kind counts as silence.
float level_of(const AppAnswer& answer) {
  if (!answer.ok) return 0;
  switch (answer.value.kind()) {
    case json::Value::Kind::Unsigned:
      return float(answer.value.as_unsigned());
    case json::Value::Kind::Signed:
      return float(answer.value.as_signed());
    case json::Value::Kind::Float:
      return float(answer.value.as_float());
    default:
      return 0;
  }
}

std::string trimmed_words(const json::Value* value) {
  if (!value || value->kind() != json::Value::Kind::String) return {};
  return std::string(trim_white_space(value->as_string()));
}

}  // namespace

// 65 seconds give "1:05" and 3600 give "60:00", as there is no hour part. A negative time is
// raised to 0 and shows "0:00".
std::string recording_time_text(std::chrono::seconds elapsed) {
  const int64_t s = std::max<int64_t>(elapsed.count(), 0);
  std::string secs = std::to_string(s % 60);
  if (secs.size() < 2) secs.insert(0, "0");
  return std::to_string(s / 60) + ":" + secs;
}

void Completion::fire() {
  if (fired_) return;
  fired_ = true;
  // The waiters are moved out before they run, and the flag is already set. One that calls then()
  // from inside runs its own waiter at once instead of growing the list being walked.
  for (auto& w : std::exchange(waiters_, {})) w();
}

void Completion::then(std::function<void()> waiter) {
  if (fired_) {
    waiter();
    return;
  }
  waiters_.push_back(std::move(waiter));
}

// Returns a function and waits for nothing until that is called. Without a transcript `then` runs
// directly; with one it runs when the completion fires, or at once if it already has, provided the
// model still lives.
std::function<void()> Devaze::after_transcript(std::optional<CompletionHandle> transcript,
                                               std::function<void()> then) {
  return [transcript = std::move(transcript), then = std::move(then),
          alive = std::weak_ptr<bool>(alive_)] {
    if (!transcript) {
      then();
      return;
    }
    (*transcript)->then([then, alive] {
      auto a = alive.lock();
      if (a && *a) then();
    });
  };
}

// Without the host's timer or post function the failure is delivered before this call returns.
// Callers must therefore set their phase and flags first, as the callback may already change them.
void Devaze::wait_for_answer(const std::shared_ptr<PendingAnswer>& slot,
                             std::chrono::milliseconds limit, std::function<void(AppAnswer)> done) {
  auto guarded = [alive = std::weak_ptr<bool>(alive_), done = std::move(done)](AppAnswer a) {
    auto live = alive.lock();
    if (live && *live) done(std::move(a));
  };
  if (!host.after || !host.post) {
    guarded(AppAnswer::failure(kNoAnswer));
    return;
  }
  await_app_answer(host, slot, limit, std::move(guarded));
}

void Devaze::toggle_dictation() {
  if (dictation.phase == Dictation::Idle) {
    start_dictation();
  } else if (dictation.phase == Dictation::Recording) {
    stop_dictation(false);
  }
}

void Devaze::start_dictation() {
  // The pending flag is checked besides the phase because a cancel returns the phase to Idle while
  // the start is still unanswered. A new start has to wait for that answer.
  if (dictation.phase != Dictation::Idle || dictation.start_pending) return;
  auto slot = call_devaze_command("start_transcription", object());
  if (!slot) return;
  status_message.reset();
  hover.peek_open = false;
  // A new number for each dictation: the callbacks compare it with the current one and drop
  // answers that belong to an earlier one.
  const uint64_t generation = ++dictation.generation;
  composer.task_list_open = false;
  composer.open_menu = kNoMenu;
  dictation.start_pending = true;
  composer.focus_request = 2;
  dictation.phase = Dictation::Starting;
  redraw();
  wait_for_answer(slot, timings.answer_limit, [this, generation](AppAnswer answer) {
    dictation.start_pending = false;
    if (dictation.generation != generation || dictation.phase != Dictation::Starting) {
      // Cancelled or replaced on the way: a start that began records for
      // nothing, so it is cancelled once more.
      if (answer.ok && answer.value.kind() == json::Value::Kind::Null)
        call_devaze_command("cancel_transcription", object());
      return;
    }
    // A JSON null is the sign that recording began. Any other successful answer carries a notice,
    // and a failed one an error text; both lead back to Idle.
    if (answer.ok && answer.value.kind() == json::Value::Kind::Null) {
      dictation.phase = Dictation::Recording;
      dictation.recording_started_at = std::chrono::steady_clock::now();
      redraw();
      play(Sound::Start);
      poll_dictation_level(generation);
      recording_began();
      return;
    }
    if (!answer.ok) {
      status_message = answer.error;
    } else {
      status_message = kind_of(answer.value) == "needsModel" ? kNeedsModel : kNeedsMicrophone;
    }
    composer.focus_request = 0;
    dictation.phase = Dictation::Idle;
    redraw();
  });
}

// One loop per recording: a loop whose dictation ended stops even when a
// new one records by the time it wakes, so one level ask at most is out.
void Devaze::poll_dictation_level(uint64_t generation) {
  std::shared_ptr<PendingAnswer> slot;
  if (dictation.phase == Dictation::Recording && dictation.generation == generation)
    slot = call_devaze_command("transcription_level", object());
  if (!slot) {
    // The level is cleared only while this dictation is still the current one; otherwise it
    // belongs to a newer loop.
    if (dictation.generation == generation) dictation.level = 0;
    return;
  }
  wait_for_answer(slot, timings.answer_limit, [this, generation](AppAnswer answer) {
    // Checked again because the dictation may have been replaced while the level was asked for.
    // The next poll is set only after this answer, so a slow app is not flooded with asks.
    if (dictation.generation != generation) return;
    dictation.level = level_of(answer);
    // The orb reads the level on its own frames: no redraw.
    later(timings.level_poll, [this, generation] { poll_dictation_level(generation); });
  });
}

void Devaze::stop_dictation(bool send) {
  if (dictation.phase != Dictation::Recording) return;
  // The send is queued before the transcript is asked for, so it is already waiting when the words
  // arrive; if it cannot be queued, the recording goes on.
  if (send && !queue_send(true)) return;
  request_transcript("stop_transcription", object(), send);
}

void Devaze::retry_dictation() {
  if (!dictation.retry_recording) return;
  // Copied because the field can change later. The recording stays stored until a transcript
  // succeeds, so a failed retry can be tried again.
  const std::string path = *dictation.retry_recording;
  if (dictation.phase != Dictation::Idle) return;
  request_transcript("retry_transcription", object({{"path", json::Value::string(path)}}), false);
}

// Shared by stop and retry. Nothing changes if the command could not be issued: the phase stays,
// and with it the recording.
void Devaze::request_transcript(std::string command, json::Value args, bool send) {
  auto slot = call_devaze_command(std::move(command), std::move(args));
  if (!slot) return;
  end_ink_session();
  status_message.reset();
  // A retry starts from Idle and needs a number of its own. A stop keeps the recording's number,
  // and the level loop ends by the changed phase instead.
  if (dictation.phase == Dictation::Idle) ++dictation.generation;
  dictation.phase = Dictation::Transcribing;
  dictation.recording_started_at.reset();
  redraw();
  const uint64_t generation = dictation.generation;
  wait_for_answer(slot, timings.long_answer_limit, [this, generation, send](AppAnswer answer) {
    if (dictation.generation != generation) return;
    const DictationResult result = apply_dictation_outcome(answer);
    if (!send) return;
    // Without a transcript the queued send is dropped, so that a message lacking its spoken words
    // does not go out. Otherwise the new piece joins the group to be sent, and the send stops
    // waiting for it.
    if (!result.transcribed) {
      sending.queued.reset();
      draft.piece_group.reset();
    } else if (sending.queued) {
      if (result.piece && draft.piece_group) draft.piece_group->push_back(*result.piece);
      sending.queued->awaiting_transcript = false;
    }
    fire_queued_send();
  });
}

// Turns the answer into draft text or a notice and ends in Idle either way. "empty" counts as
// transcribed although it adds no piece, so a queued send still goes out with what the draft
// holds.
DictationResult Devaze::apply_dictation_outcome(const AppAnswer& answer) {
  DictationResult result;
  if (!answer.ok) {
    status_message = answer.error;
  } else {
    const std::string kind = kind_of(answer.value);
    const json::Value* value = member(answer.value, "value");
    if (kind == "text" || kind == "empty") {
      result.transcribed = true;
      status_message.reset();
      if (kind == "text") {
        const std::string words = trimmed_words(value);
        if (!words.empty()) {
          result.piece = push_text_piece(draft, words, true);
          draft.list_scroll->scroll_to_bottom();
          play(Sound::InsertedText);
        }
      } else {
        status_message = "No words heard.";
      }
      dictation.retry_recording.reset();
    } else {
      if (kind == "noAudio") {
        status_message = "Nolm heard nothing. Check the microphone.";
      } else if (kind == "needsModel") {
        status_message = kNeedsModel;
      } else {
        status_message = text_member(value, "message").value_or("Dictation failed.");
      }
      // Kept for retry_dictation. If the failure names no recording, an earlier one stays stored.
      if (auto path = text_member(value, "audioPath")) dictation.retry_recording = *path;
    }
  }
  composer.focus_request = 0;
  dictation.phase = Dictation::Idle;
  dictation.level = 0;
  redraw();
  return result;
}

void Devaze::cancel_dictation() {
  if (dictation.phase == Dictation::Idle) return;
  end_ink_session();
  call_devaze_command("cancel_transcription", object());
  // Both numbers move on, so that neither the pending transcript nor the cuts already asked for
  // can still put words into the draft or change the status.
  ++dictation.generation;
  ++dictation.cut_generation;
  sending.queued.reset();
  draft.piece_group.reset();
  dictation.phase = Dictation::Idle;
  dictation.recording_started_at.reset();
  dictation.level = 0;
  redraw();
}

// Returns nothing if the command could not be issued, and the capture then goes on without
// waiting. Otherwise the handle fires once the answer has been dealt with.
std::optional<CompletionHandle> Devaze::cut_dictation(uint64_t placeholder) {
  auto slot = call_devaze_command("cut_transcription", object());
  if (!slot) return std::nullopt;
  // Cuts have their own number because stopping or finishing the dictation must not discard them;
  // of the code here, only a cancel raises it.
  const uint64_t generation = dictation.cut_generation;
  auto done = std::make_shared<Completion>();
  wait_for_answer(
      slot, timings.long_answer_limit, [this, generation, placeholder, done](AppAnswer answer) {
        if (dictation.cut_generation == generation) {
          if (!answer.ok) {
            status_message = answer.error;
          } else {
            const std::string kind = kind_of(answer.value);
            const json::Value* value = member(answer.value, "value");
            if (kind == "text") {
              const std::string words = trimmed_words(value);
              if (!words.empty()) {
                // Placed by the placeholder's id and not at the end, since the draft may have
                // grown while the words were being transcribed.
                insert_text_piece_before(draft, words, placeholder);
              }
            } else if (kind != "noAudio" && kind != "empty") {
              status_message = text_member(value, "message")
                                   .value_or("Speech before a screenshot didn't transcribe.");
            }
          }
          redraw();
        }
        // Outside the check on purpose: a failed or outdated cut fires too, otherwise the
        // screenshot's piece would wait for its words and never settle.
        done->fire();
      });
  return done;
}

}  // namespace nolm::devaze
