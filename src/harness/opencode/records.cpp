/*
 * Reads JSON into the typed records, turning reader errors into plain text, except for prompt
 * responses, which fall back to a default.
 */
#include "harness/opencode/records.h"

namespace nolm::opencode {

Result<UpdateNotification> read_update_notification(const json::Value& params) {
  auto read = json::from_value<UpdateNotification>(params);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

Result<UpdateNotification> read_update_notification(const nlohmann::json& params) {
  auto read = json::from_json<UpdateNotification>(params);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

// Takes the bare update object, without the params around it, so it drives UpdateObject's reader
// directly.
Result<OpenCodeUpdate> read_opencode_update(const nlohmann::json& update) {
  json::Value held = json::Value::from_json(update);
  json::ValueReader reader(held, json::ValueReader::Origin::Parsed);
  OpenCodeUpdate out;
  if (auto st = UpdateObject::read(reader, out); !st)
    return std::unexpected(st.error().to_string());
  return out;
}

// An unreadable result gives a default response, not an error, so the caller can still end the
// turn.
PromptResponse read_prompt_response(const nlohmann::json& result) {
  auto read = json::from_json<PromptResponse>(result);
  if (!read) return PromptResponse{};
  return std::move(*read);
}

}  // namespace nolm::opencode
