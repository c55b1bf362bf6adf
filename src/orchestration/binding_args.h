/*
 * Gives the bound commands typed arguments, each record paired with the JSON keys it is read from.
 * The C++ member and the key may differ, as with session_id and "sessionId", so renaming a key
 * changes what callers must send.
 */
#pragma once
// The argument records of the commands bound in bindings.cpp: attaching, names and secrets.

#include <string>

#include "json/codec.h"

namespace nolm::orchestration {

struct AttachSessionArgs {
  std::string session_id;
  std::string bot;
  friend bool operator==(const AttachSessionArgs&, const AttachSessionArgs&) = default;
};
NOLM_JSON_RECORD(AttachSessionArgs, "Args", field("sessionId", &AttachSessionArgs::session_id),
                 field("bot", &AttachSessionArgs::bot))

struct NameArgs {
  std::string name;
  friend bool operator==(const NameArgs&, const NameArgs&) = default;
};
// Serves delete_secret, which needs nothing but the name.
NOLM_JSON_RECORD(NameArgs, "Args", field("name", &NameArgs::name))

struct SaveSecretArgs {
  std::string name;
  std::string value;
  friend bool operator==(const SaveSecretArgs&, const SaveSecretArgs&) = default;
};
NOLM_JSON_RECORD(SaveSecretArgs, "Args", field("name", &SaveSecretArgs::name),
                 field("value", &SaveSecretArgs::value))

struct SetSecretAlwaysArgs {
  std::string name;
  bool on = false;
  friend bool operator==(const SetSecretAlwaysArgs&, const SetSecretAlwaysArgs&) = default;
};
NOLM_JSON_RECORD(SetSecretAlwaysArgs, "Args", field("name", &SetSecretAlwaysArgs::name),
                 field("on", &SetSecretAlwaysArgs::on))

}  // namespace nolm::orchestration
