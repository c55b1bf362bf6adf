#include "dispatch/command_bodies.h"

#include "dispatch/account_bodies.h"
#include "dispatch/agent_bodies.h"
#include "dispatch/bot_bodies.h"
#include "dispatch/git_bodies.h"
#include "dispatch/issue_bodies.h"
#include "dispatch/library_bodies.h"
#include "dispatch/machine_bodies.h"
#include "dispatch/project_bodies.h"
#include "dispatch/routine_bodies.h"
#include "dispatch/session_bodies.h"
#include "dispatch/session_query_bodies.h"
#include "dispatch/transcription_bodies.h"

namespace nolm::dispatch {

void bind_command_bodies() {
  bind_project_bodies();
  bind_git_bodies();
  bind_issue_bodies();
  bind_session_query_bodies();
  bind_session_bodies();
  bind_agent_bodies();
  bind_account_bodies();
  bind_machine_bodies();
  bind_routine_bodies();
  bind_library_bodies();
  bind_bot_bodies();
  bind_transcription_bodies();
}

}  // namespace nolm::dispatch
