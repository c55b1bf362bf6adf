#include <string>

#include "engine/launch_lines.h"
#include "harness/instruction_sections.h"

namespace nolm::engine {

namespace s = harness::sections;

// Claude Code's text without what only Claude Code has: no preamble, no
// background commands and no browser; the question asked in the reply, the
// skill's place named, and the videos last.
const std::string& pi_instructions() {
  using s::Detail;
  using s::Form;
  static const std::string text = s::joined({
      s::opening(true),
      s::tone(Form::Prose),
      s::closing_text(Form::Prose),
      s::proactiveness(Form::Prose, s::Asking::InReply),
      s::code_style(Form::Prose, s::Comments::Why),
      s::git(Form::Prose),
      s::orchestration({.reach = s::Orchestration::Reach::Brief,
                        .skill_path = s::kAgentsSkillPath,
                        .skill_loading = {},
                        .not_this = "A subagent is not this."}),
      s::secrets(Detail::Brief),
      s::issues(Detail::Brief),
      s::feature_requests(Detail::Brief),
      s::videos(Detail::Brief),
  });
  return text;
}

// Claude Code's sections without what only Claude Code has, with pi's whole
// secret road and the screen recorders of the systems fx runs on.
const std::string& fx_instructions() {
  using s::Detail;
  using s::Form;
  static const std::string text = s::joined({
      s::opening(true),
      "These rules hold for this whole conversation, not just the message they arrived in.\n",
      s::tone(Form::Prose),
      s::closing_text(Form::Prose, /*no_how=*/true),
      s::proactiveness(Form::Prose, s::Asking::InReplyRounds),
      s::code_style(Form::Prose, s::Comments::WhyInALine),
      s::git(Form::Prose),
      s::orchestration({.reach = s::Orchestration::Reach::Sentences,
                        .skill_path = s::kAgentsSkillPath,
                        .skill_loading = {},
                        .not_this = "Your own `subagent` tool is not a session: use it only when "
                                    "the user says \"subagent\" or to fan out reads."}),
      s::browser(Detail::Brief, /*no_other=*/true),
      s::videos(Detail::Full),
      s::secrets(Detail::Full, /*saved_earlier=*/false),
      s::issues(Detail::Brief),
      s::feature_requests(Detail::Full),
  });
  return text;
}

}  // namespace nolm::engine
