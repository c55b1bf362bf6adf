#pragma once
// Before a bot is nudged about a task that sits waiting, a cheap model
// judges whether only the user can move it on; if so the task gets a need
// (the one-line ask shown under its title) and the bot is left alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bots/triage_answer.h"
#include "git/pr_mark.h"
#include "records/harness_kind.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kTriageLimit = std::chrono::seconds(40);
inline constexpr const char* kTriageSystem =
    "You sort coding tasks for a bot that oversees them. You only ever reply with the one line "
    "asked for.";

// The cheap model's verdict through the bot's agent program; Bot for every
// failure, which is logged as "[stall triage err] {}: {}".
asio::awaitable<bots::TriageVerdict> stall_verdict(records::HarnessKind harness,
                                                   std::optional<uint32_t> ready,
                                                   std::string last_message,
                                                   std::optional<github::PrMark> pr,
                                                   std::string session_id);

// The cached pull request of the task's branch: open and ready first, then
// an unmerged draft, then a merged one.
asio::awaitable<std::optional<github::PrMark>> task_pull_request(records::SessionIndexItem task);

// True when no nudge is needed: the task waits only on the user (its need
// set), its pull request can simply merge, or it moved on meanwhile.
asio::awaitable<bool> triage_stall(records::HarnessKind harness, std::optional<uint32_t> ready,
                                   records::SessionIndexItem task, events::EventSink& sink);

}  // namespace nolm::orchestration
