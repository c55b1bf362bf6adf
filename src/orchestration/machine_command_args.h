/*
 * Defines the JSON argument records of "orchestrate" and "bot_answers". The command bodies take
 * them by value and hand them, or their lists, on to the code that does the work.
 */
#pragma once
// The argument records of the commands between machines.

#include <optional>
#include <string>
#include <vector>

#include "dispatch/nested_args.h"
#include "json/codec.h"
#include "records/message_events.h"

namespace nolm::orchestration {

// Only the line is a plain string; the other four fields are optional, so code reading them must
// handle their absence.
struct OrchestrateArgs {
  std::string line;
  std::optional<std::string> origin;
  std::optional<dispatch::Caller> caller;
  std::optional<records::MessageSender> sender;
  std::optional<std::string> ask;
  friend bool operator==(const OrchestrateArgs&, const OrchestrateArgs&) = default;
};
NOLM_JSON_RECORD(OrchestrateArgs, "Args", field("line", &OrchestrateArgs::line),
                 field("origin", &OrchestrateArgs::origin),
                 field("caller", &OrchestrateArgs::caller),
                 field("sender", &OrchestrateArgs::sender), field("ask", &OrchestrateArgs::ask))

struct BotAnswersArgs {
  // These three lists share one type and are passed on by position as asks, ack, undelivered, so a
  // swap would still compile.
  std::vector<std::string> asks;
  std::vector<std::string> ack;
  std::vector<std::string> undelivered;
  friend bool operator==(const BotAnswersArgs&, const BotAnswersArgs&) = default;
};
NOLM_JSON_RECORD(BotAnswersArgs, "Args", field("asks", &BotAnswersArgs::asks),
                 field("ack", &BotAnswersArgs::ack),
                 field("undelivered", &BotAnswersArgs::undelivered))

}  // namespace nolm::orchestration
