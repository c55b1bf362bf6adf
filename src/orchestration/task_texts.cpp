/*
 * Words a session's age in a single unit and picks its latest visible assistant text out of the
 * recent log. Neither keeps state; only the one-argument age_text reads the clock.
 */
#include "orchestration/task_texts.h"

#include <variant>

#include "base/visible_text.h"
#include "engine/sent_from.h"
#include "store/session_log_reader.h"
#include "store/text_tail.h"

namespace nolm::orchestration {

std::string age_text(std::string_view modified, std::chrono::system_clock::time_point now) {
  auto then = engine::parse_rfc3339(modified);
  if (!then || *then > now) return "1m";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *then).count();
  // Division truncates: 59 seconds give 0 minutes and are raised to "1m", 3599 give "59m", 7199
  // give "1h".
  if (seconds < 3600) return std::to_string(std::max<long long>(1, seconds / 60)) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string age_text(std::string_view modified) {
  return age_text(modified, std::chrono::system_clock::now());
}

asio::awaitable<Result<std::string>> last_agent_message(std::string session_id) {
  auto page_or = co_await store::read_recent_turns(std::move(session_id), std::nullopt, 20);
  auto page = CO_TRY(std::move(page_or));
  // Walking from the back lets the first match end the search; a message without visible text is
  // passed over for an earlier one.
  for (auto it = page.events.rbegin(); it != page.events.rend(); ++it) {
    // A subagent's words are not the task's, as in the transcript text.
    if (it->subagent) continue;
    const auto* text = std::get_if<records::AssistantText>(&it->payload);
    if (text && has_visible_text(text->text)) co_return store::last_chars(text->text, 4000);
  }
  co_return std::string("(it wrote none)");
}

}  // namespace nolm::orchestration
