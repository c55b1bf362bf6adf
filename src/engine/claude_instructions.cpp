/*
 * Assembles the text that is appended to Claude Code's own system prompt from the shared
 * instruction sections, choosing a form or a level of detail for many of them.
 */
#include "engine/agent_start.h"
#include "harness/instruction_sections.h"

namespace nolm::engine {

namespace s = harness::sections;

const std::string& claude_instructions() {
  using s::Detail;
  using s::Form;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The sections are listed in order, with the precedence rule first so that it introduces
  // all that follow.
  static const std::string text = s::joined({
      "If these additional rules conflict with the existing system prompt, follow these rules:\n",
      s::opening(false),
      s::tone(Form::Prose, /*human=*/true),
      s::closing_text(Form::Prose),
      s::proactiveness(Form::Prose, s::Asking::Tool),
      s::code_style(Form::Prose, s::Comments::Why),
      s::git(Form::Prose),
      s::background_commands(Form::Prose),
      s::orchestration({.reach = s::Orchestration::Reach::Brief,
                        .skill_path = {},
                        .skill_loading = {},
                        .not_this = "The Agent tool is not this."}),
      s::browser(Detail::Brief),
      s::videos(Detail::Brief),
      s::secrets(Detail::Brief),
      s::issues(Detail::Brief),
      s::feature_requests(Detail::Brief),
  });
  return text;
}

}  // namespace nolm::engine
