#include "orchestration/bindings.h"

#include "orchestration/card_commands.h"

namespace nolm::orchestration {

void bind_orchestration() { bind_stall_and_card_commands(); }

}  // namespace nolm::orchestration
