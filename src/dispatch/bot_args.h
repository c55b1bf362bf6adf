/*
 * Gives the bot commands their argument records: plain structs, each tied by NOLM_JSON_RECORD to
 * the JSON keys it is read from. The bodies in bot_bodies.cpp take them by value and move strings,
 * maps and vectors out of them, so a record serves one call. Member names may differ from the
 * keys, as with permission_mode and "permissionMode"; the string in field() is what a client has
 * to send.
 */
#pragma once
// The argument records of the bot commands.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bots/bot_list.h"
#include "json/codec.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"

namespace nolm::dispatch {

struct CreateBotArgs {
  std::string name;
  std::optional<bots::BotAvatar> avatar;
  friend bool operator==(const CreateBotArgs&, const CreateBotArgs&) = default;
};
// The field order is part of the format: in the array form element 0 is the name and element 1 the
// avatar, so swapping the fields changes what clients must send.
NOLM_JSON_RECORD(CreateBotArgs, "Args", field("name", &CreateBotArgs::name),
                 field("avatar", &CreateBotArgs::avatar))

struct EditBotArgs {
  std::string id;
  std::string name;
  bots::BotAvatar avatar;
  // When empty it is passed on empty to session_actions::edit_bot, not replaced by a default here.
  std::optional<records::ApprovalPolicy> permission_mode;
  friend bool operator==(const EditBotArgs&, const EditBotArgs&) = default;
};
NOLM_JSON_RECORD(EditBotArgs, "Args", field("id", &EditBotArgs::id),
                 field("name", &EditBotArgs::name), field("avatar", &EditBotArgs::avatar),
                 field("permissionMode", &EditBotArgs::permission_mode))

struct StartBotArgs {
  std::string id;
  // Can hold an unknown harness after reading; start_bot_body refuses that case itself with
  // "invalid harness".
  records::HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  friend bool operator==(const StartBotArgs&, const StartBotArgs&) = default;
};
NOLM_JSON_RECORD(StartBotArgs, "Args", field("id", &StartBotArgs::id),
                 field("harness", &StartBotArgs::harness),
                 field<records::EmptyIfUnknown>("model", &StartBotArgs::model),
                 field("effort", &StartBotArgs::effort),
                 field("permissionMode", &StartBotArgs::permission_mode),
                 field("fast", &StartBotArgs::fast))

struct IdOnArgs {
  std::string id;
  bool on = false;
  friend bool operator==(const IdOnArgs&, const IdOnArgs&) = default;
};
NOLM_JSON_RECORD(IdOnArgs, "Args", field("id", &IdOnArgs::id), field("on", &IdOnArgs::on))

struct SetBotOrderArgs {
  // Maps a string key to its place. A key has one place, but two keys may carry the same number;
  // nothing in the record rules that out.
  std::map<std::string, int64_t> places;
  friend bool operator==(const SetBotOrderArgs&, const SetBotOrderArgs&) = default;
};
NOLM_JSON_RECORD(SetBotOrderArgs, "Args", field("places", &SetBotOrderArgs::places))

struct SessionIdsArgs {
  std::vector<std::string> session_ids;
  friend bool operator==(const SessionIdsArgs&, const SessionIdsArgs&) = default;
};
NOLM_JSON_RECORD(SessionIdsArgs, "Args", field("sessionIds", &SessionIdsArgs::session_ids))

struct WatchDocsArgs {
  std::string scope;
  std::vector<std::string> paths;
  friend bool operator==(const WatchDocsArgs&, const WatchDocsArgs&) = default;
};
NOLM_JSON_RECORD(WatchDocsArgs, "Args", field("scope", &WatchDocsArgs::scope),
                 field("paths", &WatchDocsArgs::paths))

}  // namespace nolm::dispatch
