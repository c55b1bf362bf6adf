/*
 * Builds the push payload for an agent event: a kind, a short plain body and, for permissions and
 * questions, what an answer needs. Free text passes through masking and then push_body_text, which
 * reduces it to one line. Events of other types, aborted turns and empty question lists give no
 * payload.
 */
#include "push/push_texts.h"

#include <algorithm>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "records/card_events.h"
#include "records/permission_events.h"
#include "records/turn_events.h"
#include "store/secret_masking.h"

namespace nolm::push {

namespace {

// Counts characters, not bytes, so limits treat accented and Latin text alike. The loop relies on
// utf8_step giving a length of at least 1.
size_t code_points(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += utf8_step(text, i).length) ++count;
  return count;
}

// The first `limit` characters of the text.
std::string_view first_code_points(std::string_view text, size_t limit) {
  // i moves by whole characters, so the cut never splits a multi-byte sequence.
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < limit; ++n) i += utf8_step(text, i).length;
  return text.substr(0, i);
}

// The search resumes at the same offset, because the erase has pulled the following text there:
// "****" goes in two passes.
void erase_all(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// Keeps a link's label and drops its target: "See [log](a/b) now" becomes "See log now". Text
// after the last complete link, including an unclosed one such as "[log](a/b", is kept unchanged.
std::string links_to_labels(std::string_view line) {
  std::string out;
  for (;;) {
    size_t open = line.find('[');
    if (open == std::string_view::npos) break;
    size_t middle = line.find("](", open + 1);
    if (middle == std::string_view::npos) break;
    size_t close = line.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    out.append(line.substr(0, open));
    out.append(line.substr(open + 1, middle - open - 1));
    line.remove_prefix(close + 1);
  }
  out.append(line);
  return out;
}

// A card needs exactly one single-choice question of up to 300 characters with at most 4 options,
// each label up to 60. A question without options qualifies too, since all_of holds for an empty
// list.
bool card_qualifies(const records::QuestionsAsked& asked) {
  if (asked.questions.size() != 1) return false;
  const records::Question& q = asked.questions.front();
  if (q.multi_select || q.options.size() > 4 || code_points(q.question) > 300) return false;
  return std::ranges::all_of(
      q.options, [](const records::QuestionOption& o) { return code_points(o.label) <= 60; });
}

// The id of the first option of that kind, or JSON null when the request offers none.
nlohmann::json first_option(const records::PermissionRequested& asked,
                            records::PermissionOptionKind kind) {
  for (const auto& option : asked.options) {
    if (option.kind == kind) return option.id;
  }
  return nullptr;
}

std::string masked(std::string_view text) { return store::mask_secret_values(text).text; }

}  // namespace

// Worked example: "## **Fix** `x`" loses its leading marks and becomes "Fix** `x`", then erasing
// the remaining emphasis and ticks gives "Fix x".
std::string push_body_text(std::string_view text) {
  std::string_view line;
  bool found = false;
  while (!found) {
    // On the last line end is npos, so substr takes all the rest and the loop stops below.
    size_t end = text.find('\n');
    std::string_view trimmed = trim_white_space(text.substr(0, end));
    if (!trimmed.empty()) {
      line = trimmed;
      found = true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!found) return "";
  // The set is five separate characters, the dash being no range. A line of marks alone, such as
  // "---", becomes empty, and later lines are not tried in its place.
  size_t marks = line.find_first_not_of(" #*->");
  line.remove_prefix(marks == std::string_view::npos ? line.size() : marks);
  std::string body = links_to_labels(line);
  erase_all(body, "**");
  erase_all(body, "`");
  // 200 characters pass unchanged; 201 become the first 200 plus the ellipsis.
  if (code_points(body) <= 200) return body;
  std::string cut(first_code_points(body, 200));
  cut += "\u2026";
  return cut;
}

nlohmann::json question_card(const records::Question& question) {
  // Made an array explicitly, since a default json value is null and a question without options
  // would then send null instead of [].
  nlohmann::json options = nlohmann::json::array();
  for (const auto& option : question.options) options.push_back(option.label);
  return {{"text", question.question},
          {"options", std::move(options)},
          {"freeText", question.free_text}};
}

std::optional<nlohmann::json> push_payload(const records::AgentEventPayload& payload,
                                           std::optional<std::string_view> final_text) {
  // The event comes masked; the turn's text is masked here as well, since
  // what reaches the phone leaves this machine.
  if (const auto* done = std::get_if<records::TurnCompleted>(&payload)) {
    if (done->stop_reason && done->stop_reason->starts_with("aborted")) return std::nullopt;
    // Masking runs before the shortening, because a secret cut in half might no longer be
    // recognised.
    std::string body = final_text ? push_body_text(masked(*final_text)) : "";
    // Also covers a final text that was given but reduced to nothing.
    if (body.empty()) body = done->status == records::TurnStatus::Success ? "Done" : "Turn failed";
    return nlohmann::json{{"kind", "done"}, {"body", std::move(body)}};
  }
  if (const auto* asked = std::get_if<records::PermissionRequested>(&payload)) {
    std::string source;
    if (asked->title) {
      source = *asked->title;
    } else if (asked->description) {
      source = *asked->description;
    } else {
      source = "Wants to use " + asked->display_name.value_or(asked->tool_name);
    }
    return nlohmann::json{{"kind", "permission"},
                          {"body", push_body_text(masked(source))},
                          {"request", asked->request_id},
                          {"allow", first_option(*asked, records::PermissionOptionKind::Once)},
                          {"deny", first_option(*asked, records::PermissionOptionKind::Deny)}};
  }
  if (const auto* asked = std::get_if<records::QuestionsAsked>(&payload)) {
    if (asked->questions.empty()) return std::nullopt;
    // Without a qualifying card the push still goes, with "question" null and the body text alone.
    nlohmann::json card = nullptr;
    if (card_qualifies(*asked)) card = question_card(asked->questions.front());
    return nlohmann::json{{"kind", "question"},
                          {"body", push_body_text(masked(asked->questions.front().question))},
                          {"request", asked->request_id},
                          {"question", std::move(card)}};
  }
  if (const auto* card = std::get_if<records::MergeCard>(&payload)) {
    return nlohmann::json{{"kind", "ready"}, {"body", "Ready to merge"}, {"title", card->title}};
  }
  return std::nullopt;
}

}  // namespace nolm::push
