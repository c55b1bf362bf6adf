/*
 * Two plain records carry a secret's answer as JSON: what the user chose on a card, and what is
 * sent on to the machine whose task asked. The macro under each struct binds its members to their
 * JSON names, so a member added to a struct must be listed there as well.
 */
#pragma once
// The argument records of the secret hand-over.

#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::orchestration {

struct SecretDeliverArgs {
  std::string session_id;
  std::string request_id;
  // No value means the user refused, so absence must stay distinct from a text that happens to be
  // empty.
  std::optional<std::string> value;
  friend bool operator==(const SecretDeliverArgs&, const SecretDeliverArgs&) = default;
};
NOLM_JSON_RECORD(SecretDeliverArgs, "Args", field("sessionId", &SecretDeliverArgs::session_id),
                 field("requestId", &SecretDeliverArgs::request_id),
                 field("value", &SecretDeliverArgs::value))

struct AnswerSecretRequestArgs {
  std::string session_id;
  std::string request_id;
  std::optional<std::string> value;
  bool keep = false;
  std::optional<bool> use_saved;
  std::optional<bool> always;
  std::optional<std::string> from;
  friend bool operator==(const AnswerSecretRequestArgs&, const AnswerSecretRequestArgs&) = default;
};
NOLM_JSON_RECORD(AnswerSecretRequestArgs, "Args",
                 field("sessionId", &AnswerSecretRequestArgs::session_id),
                 field("requestId", &AnswerSecretRequestArgs::request_id),
                 field("value", &AnswerSecretRequestArgs::value),
                 field("keep", &AnswerSecretRequestArgs::keep),
                 field("useSaved", &AnswerSecretRequestArgs::use_saved),
                 field("always", &AnswerSecretRequestArgs::always),
                 field("from", &AnswerSecretRequestArgs::from))

}  // namespace nolm::orchestration
