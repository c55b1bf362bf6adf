/*
 * Puts a harness's name and install command into one refusal text.
 */
#include "engine/missing_agent.h"

#include "engine/harness_labels.h"
#include "harness/install_hint.h"

namespace nolm::engine {

std::string missing_agent_text(const records::HarnessKind& chosen) {
  // create_session comes here for an unknown kind without checking for an install.
  const std::string label = chosen.is_unknown() ? std::string(chosen.id()) : harness_label(chosen);
  return label + " isn't installed. " + harness::agent_install_command(chosen) +
         ", then send again.";
}

}  // namespace nolm::engine
