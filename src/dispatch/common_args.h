#pragma once
// The argument records that commands of several groups read. Each record
// lists its fields in declaration order (the order of the array form and of
// the missing-field check) with JSON keys as the interface sends them, and
// names itself "struct Args" in errors; commands with the same fields share
// one. The rows say which command reads which.

#include <string>

#include <expected>
#include <string_view>

#include "dispatch/args_reader.h"
#include "json/codec.h"

namespace nolm::dispatch {

struct EmptyArgs {
  friend bool operator==(const EmptyArgs&, const EmptyArgs&) = default;
};
NOLM_JSON_RECORD(EmptyArgs, "Args")

// The record of a command without arguments: null, {} with any members, or
// an empty array; an array with elements or any other value is refused.
inline std::expected<EmptyArgs, std::string> read_empty_args(std::string_view command,
                                                             json::Value args) {
  return decode_command_args<EmptyArgs>(command, std::move(args));
}

struct SessionIdArgs {
  std::string session_id;
  friend bool operator==(const SessionIdArgs&, const SessionIdArgs&) = default;
};
NOLM_JSON_RECORD(SessionIdArgs, "Args", field("sessionId", &SessionIdArgs::session_id))

struct SessionTaskArgs {
  std::string session_id;
  std::string task_id;
  friend bool operator==(const SessionTaskArgs&, const SessionTaskArgs&) = default;
};
NOLM_JSON_RECORD(SessionTaskArgs, "Args", field("sessionId", &SessionTaskArgs::session_id),
                 field("taskId", &SessionTaskArgs::task_id))

struct OnArgs {
  bool on = false;
  friend bool operator==(const OnArgs&, const OnArgs&) = default;
};
NOLM_JSON_RECORD(OnArgs, "Args", field("on", &OnArgs::on))

struct CwdArgs {
  std::string cwd;
  friend bool operator==(const CwdArgs&, const CwdArgs&) = default;
};
NOLM_JSON_RECORD(CwdArgs, "Args", field("cwd", &CwdArgs::cwd))

struct IdArgs {
  std::string id;
  friend bool operator==(const IdArgs&, const IdArgs&) = default;
};
NOLM_JSON_RECORD(IdArgs, "Args", field("id", &IdArgs::id))

struct PathArgs {
  std::string path;
  friend bool operator==(const PathArgs&, const PathArgs&) = default;
};
NOLM_JSON_RECORD(PathArgs, "Args", field("path", &PathArgs::path))

struct BotIdArgs {
  std::string bot_id;
  friend bool operator==(const BotIdArgs&, const BotIdArgs&) = default;
};
NOLM_JSON_RECORD(BotIdArgs, "Args", field("botId", &BotIdArgs::bot_id))

}  // namespace nolm::dispatch
