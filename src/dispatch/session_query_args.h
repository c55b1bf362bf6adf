/*
 * Holds the decoded arguments of the commands that read sessions, their events, attachments and
 * subagent runs. The query bodies receive these records by value and pass the members to the
 * store. Members that are optional keep "not given" apart from a given zero, false or empty list,
 * and the body or the store settles what that means. The macro calls fix the JSON names and the
 * record name "Args" that a row requires.
 */
#pragma once
// The argument records of the commands that read sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "store/subagent_runs.h"

namespace nolm::dispatch {

struct GetSessionByIdArgs {
  std::string session_id;
  // Passed to the store still optional, so an empty value is not the same as 0.
  std::optional<uint32_t> turns;
  // The body reads an empty `lite` or `bot` as false, so leaving either out equals sending false.
  std::optional<bool> lite;
  std::optional<bool> bot;
  friend bool operator==(const GetSessionByIdArgs&, const GetSessionByIdArgs&) = default;
};
NOLM_JSON_RECORD(GetSessionByIdArgs, "Args", field("sessionId", &GetSessionByIdArgs::session_id),
                 field("turns", &GetSessionByIdArgs::turns),
                 field("lite", &GetSessionByIdArgs::lite), field("bot", &GetSessionByIdArgs::bot))

struct GetSessionCallsArgs {
  std::string session_id;
  // Moved whole into the store's lookup; the body neither checks for an empty list nor removes
  // duplicates.
  std::vector<std::string> call_ids;
  friend bool operator==(const GetSessionCallsArgs&, const GetSessionCallsArgs&) = default;
};
NOLM_JSON_RECORD(GetSessionCallsArgs, "Args", field("sessionId", &GetSessionCallsArgs::session_id),
                 field("callIds", &GetSessionCallsArgs::call_ids))

struct GetSessionPageArgs {
  std::string session_id;
  uint64_t before = 0;
  // Unlike the `turns` of GetSessionByIdArgs, this one has no empty state: the store gets a number
  // for each page.
  uint32_t turns = 0;
  std::optional<bool> bot;
  std::optional<bool> lite;
  friend bool operator==(const GetSessionPageArgs&, const GetSessionPageArgs&) = default;
};
// `bot` comes before `lite` here, the reverse of GetSessionByIdArgs; both have the same type, so
// mind the order when copying between the two.
NOLM_JSON_RECORD(GetSessionPageArgs, "Args", field("sessionId", &GetSessionPageArgs::session_id),
                 field("before", &GetSessionPageArgs::before),
                 field("turns", &GetSessionPageArgs::turns), field("bot", &GetSessionPageArgs::bot),
                 field("lite", &GetSessionPageArgs::lite))

struct GetSessionSinceArgs {
  std::string session_id;
  // Names the events the caller already holds. When the log knows none of them, the command
  // answers null rather than an empty list.
  std::vector<std::string> after;
  friend bool operator==(const GetSessionSinceArgs&, const GetSessionSinceArgs&) = default;
};
NOLM_JSON_RECORD(GetSessionSinceArgs, "Args", field("sessionId", &GetSessionSinceArgs::session_id),
                 field("after", &GetSessionSinceArgs::after))

struct ListAttachmentsArgs {
  std::string session_id;
  uint64_t before = 0;
  uint32_t limit = 0;
  friend bool operator==(const ListAttachmentsArgs&, const ListAttachmentsArgs&) = default;
};
NOLM_JSON_RECORD(ListAttachmentsArgs, "Args", field("sessionId", &ListAttachmentsArgs::session_id),
                 field("before", &ListAttachmentsArgs::before),
                 field("limit", &ListAttachmentsArgs::limit))

struct ListSessionIndexItemsArgs {
  bool archived = false;
  friend bool operator==(const ListSessionIndexItemsArgs&,
                         const ListSessionIndexItemsArgs&) = default;
};
NOLM_JSON_RECORD(ListSessionIndexItemsArgs, "Args",
                 field("archived", &ListSessionIndexItemsArgs::archived))

struct ListSubagentsArgs {
  std::string session_id;
  std::vector<std::string> also;
  // Empty when the caller sends no cursor; the body does not replace it with a starting one.
  std::optional<store::SubagentCursor> cursor;
  uint32_t limit = 0;
  // An empty optional and an empty list are different values, also for operator==, and the body
  // keeps them apart on the way to the store.
  std::optional<std::vector<std::string>> live;
  friend bool operator==(const ListSubagentsArgs&, const ListSubagentsArgs&) = default;
};
NOLM_JSON_RECORD(ListSubagentsArgs, "Args", field("sessionId", &ListSubagentsArgs::session_id),
                 field("also", &ListSubagentsArgs::also),
                 field("cursor", &ListSubagentsArgs::cursor),
                 field("limit", &ListSubagentsArgs::limit), field("live", &ListSubagentsArgs::live))

}  // namespace nolm::dispatch
