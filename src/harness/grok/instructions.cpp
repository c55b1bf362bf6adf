/*
 * Builds Grok's instruction text by joining shared sections in a fixed order, with a sentence of
 * its own after the opening and a note about `spawn_subagent`.
 */
#include "harness/grok/session.h"
#include "harness/instruction_sections.h"

namespace nolm::grok {

// Grok keeps its own wording, one sentence a line, after the opening every
// agent shares.
const std::string& grok_instructions() {
  namespace s = harness::sections;
  using s::Detail;
  using s::Form;
  // Joined on the first call and kept until the process ends, so the returned reference stays
  // valid and later calls do no work. Nothing that differs between sessions can go in here.
  static const std::string text = s::joined({
      s::opening(true) +
          "These rules hold for the whole conversation, not just the message they arrived in.\n",
      s::tone(Form::Lines),
      s::closing_text(Form::Lines),
      s::proactiveness(Form::Lines),
      s::code_style(Form::Lines),
      s::git(Form::Lines),
      s::background_commands(Form::Lines),
      s::orchestration({.reach = s::Orchestration::Reach::Lines,
                        .skill_path = s::kClaudeSkillPath,
                        .skill_loading = {},
                        .not_this = "Your own `spawn_subagent` tool runs inside this turn and is "
                                    "no substitute for a session the user asked for."}),
      s::browser(Detail::Lines),
      s::videos(Detail::Lines),
      s::secrets(Detail::Lines),
      s::issues(Detail::Lines),
      s::feature_requests(Detail::Lines),
  });
  return text;
}

}  // namespace nolm::grok
