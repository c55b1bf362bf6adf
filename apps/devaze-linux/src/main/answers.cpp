// Answering the request in front: a question set with answer_questions, a
// permission request with respond_permission; the entry shown has its own
// busy flag, apart from the composer's sends.
#include "main/answers.h"

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "main/model.h"

namespace nolm::devaze {

json::Value build_answers(const std::vector<Question>& questions,
                          const std::vector<std::vector<std::string>>& marked,
                          const std::vector<std::string>& own_texts) {
  // Keyed by question text, so members come out sorted by that text, and of two answered questions
  // with the same text the later one remains.
  std::map<std::string, std::string> answers;
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    // Both lists may be shorter than the questions; a missing entry counts as no text or no marks.
    std::string own = i < own_texts.size() ? std::string(trim_white_space(own_texts[i])) : "";
    const bool counted = !own.empty() && q.freeText;
    std::vector<std::string> chosen;
    if (i < marked.size()) {
      // Walking the options rather than the marks gives option order and drops marks that match no
      // label. Marks "B" and "A" on options A, B with own text "x" become "A, B, x" in a multiple
      // choice and just "x" in a single one.
      for (const QuestionOption& o : q.options)
        if (std::find(marked[i].begin(), marked[i].end(), o.label) != marked[i].end())
          chosen.push_back(o.label);
    }
    std::vector<std::string> values;
    if (q.multiSelect) {
      values = chosen;
      if (counted) values.push_back(own);
    } else if (counted) {
      values = {own};
    } else {
      values = chosen;
    }
    if (values.empty()) continue;
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
    answers[q.question] = std::move(joined);
  }
  std::vector<json::Value::Member> members;
  for (auto& [k, v] : answers) members.emplace_back(k, json::Value::string(v));
  return json::Value::object(std::move(members));
}

std::string decision_label(const PermissionOption& option) {
  const std::string& kind = option.kind;
  if (kind == "always_rule" || kind == "switch_mode" || kind == "always_directory")
    return "Always allowed";
  if (kind == "once") return "Allowed once";
  if (kind == "deny") return "Denied";
  // A kind not named above is judged by behaviour, and anything except "deny" reads as allowed
  // once.
  return option.behavior == "deny" ? "Denied" : "Allowed once";
}

void Devaze::answer_questions() {
  const AskEntry* front = front_request();
  if (!front || front->is_permission()) return;
  // A copy, so the steps below do not depend on the pointer staying valid.
  const AskEntry request = *front;
  std::vector<std::string> texts;
  // A missing box still adds an empty string, which keeps the texts lined up with the questions by
  // index.
  for (const auto& box : answer.ask_inputs) texts.push_back(box ? box->text() : std::string());
  json::Value answers =
      build_answers(std::get<std::vector<Question>>(request.ask), answer.ask_answers, texts);
  json::Value args = object({{"sessionId", json::Value::string(request.session_id)},
                             {"requestId", json::Value::string(request.request_id)},
                             {"answers", std::move(answers)}});
  send_card_answer(request, "answer_questions", std::move(args), "Sent");
}

void Devaze::respond_permission(const std::string& option_id) {
  const AskEntry* front = front_request();
  if (!front || !front->is_permission()) return;
  const AskEntry request = *front;
  const auto& options = std::get<Permission>(request.ask).options;
  auto option = std::find_if(options.begin(), options.end(),
                             [&](const PermissionOption& o) { return o.id == option_id; });
  // An id that the front request does not offer sends nothing.
  if (option == options.end()) return;
  json::Value args = object({{"sessionId", json::Value::string(request.session_id)},
                             {"requestId", json::Value::string(request.request_id)},
                             {"optionId", json::Value::string(option_id)}});
  send_card_answer(request, "respond_permission", std::move(args), decision_label(*option));
}

// Shared sending path of both kinds of answer. It marks the entry busy, issues the command, and
// leaves the rest to `done`, which runs on the reply or on failure.
void Devaze::send_card_answer(const AskEntry& request, std::string command, json::Value args,
                              std::string label) {
  if (answer.answer_busy || !link) return;
  const auto keys = ordered_group_keys();
  // True only when this request is the sole row of the sole group, so that answering it leaves
  // nothing waiting.
  const bool last = keys.size() == 1 && keys.front() == request.session_id &&
                    groups.rows_of_group(request.session_id).size() == 1;
  answer.answer_busy = true;
  status_message.reset();
  std::optional<Timer::Turn> flash;
  if (last) {
    // The label is shown before the reply arrives; `done` takes it back if the answer fails.
    flash = sending.confirm(std::move(label));
    play(Sound::Sent);
  }
  redraw();
  auto slot = call_app_command(link, std::move(command), std::move(args));
  // Holds copies of the ids rather than the request reference, which need not live until the
  // reply. The alive flag is checked before any member is touched, because the model may be gone
  // by then.
  auto done = [this, alive = std::weak_ptr<bool>(alive_), session = request.session_id,
               id = request.request_id, flash](AppAnswer outcome) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Has to be read before remove_request changes the groups.
    const bool were_waiting = !ordered_group_keys().empty();
    // Only the state made for this entry: another shown since has its own.
    if (answer.request_id == id) answer.answer_busy = false;
    // On failure the request stays in its group and the busy flag is cleared, so it can be
    // answered again.
    if (!outcome.ok) {
      sending.confirmation.reset();
      status_message = outcome.error;
    } else {
      groups.remove_request(session, id);
    }
    redraw();
    after_app_event(false, were_waiting);
    if (flash && outcome.ok) start_flash_timer(*flash);
  };
  // A reply cannot be awaited without both host functions, so `done` runs right here as a failure
  // and the entry does not stay busy.
  if (!host.after || !host.post) {
    done(AppAnswer::failure(kNoAnswer));
    return;
  }
  await_app_answer(host, slot, timings.answer_limit, std::move(done));
}

void Devaze::open_free_text() {
  answer.free_text_open = true;
  composer.focus_request = 3;
  redraw();
}

void Devaze::previous_question() {
  // Stops at the first page; the index is unsigned and would wrap below 0.
  if (answer.ask_page > 0) --answer.ask_page;
  answer.free_text_open = false;
  composer.focus_request = 2;
  redraw();
}

void Devaze::skip_question_page(const std::function<void()>& focus) {
  const size_t q = answer.ask_page;
  // Marks and own text are both cleared, so build_answers leaves the skipped question out.
  if (q < answer.ask_answers.size()) answer.ask_answers[q].clear();
  if (q < answer.ask_inputs.size() && answer.ask_inputs[q]) answer.ask_inputs[q]->set_text("");
  // Without a front request an empty entry is passed. The pointer refers to this local and holds
  // only during the call.
  AskEntry front;
  if (const AskEntry* f = front_request()) front = *f;
  next_question(&front, focus);
}

void Devaze::toggle_show_command() {
  answer.show_command = !answer.show_command;
  redraw();
}

}  // namespace nolm::devaze
