#include "engine/launch_lines.h"
#include "harness/instruction_sections.h"

namespace nolm::engine {

namespace s = harness::sections;

// Sent as the developer instructions of every Codex thread. Codex's sandbox
// can keep a command from reaching the app: the last paragraph of its
// orchestration says what that answer means.
const std::string& codex_instructions() {
  using s::Detail;
  using s::Form;
  static const std::string text = s::joined({
      s::opening(false),
      s::tone(Form::List, /*human=*/false, /*file_links=*/false),
      s::proactiveness(Form::List),
      s::code_style(Form::List),
      s::git(Form::List),
      s::orchestration(
          {.reach = s::Orchestration::Reach::Listed,
           .skill_path = s::kCodexSkillPath,
           .skill_loading = {},
           .not_this = "A subagent is not this.",
           .last = "A `nolm` command answering *permission denied reaching Nolm* was blocked "
                   "before\nit reached the app — usually a sandbox, sometimes the filesystem "
                   "permissions on\nthe socket path. Retry that one command with escalated "
                   "permissions. Never report\nNolm as not running on the strength of it: only "
                   "\"Nolm isn't running\" says that,\nand any other connection failure names "
                   "its own reason.\n"}),
      s::browser(Detail::Full),
      s::videos(Detail::Full),
      s::secrets(Detail::Full),
      s::issues(Detail::Full),
      s::feature_requests(Detail::Full),
  });
  return text;
}

}  // namespace nolm::engine
