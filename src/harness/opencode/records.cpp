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

Result<OpenCodeUpdate> read_opencode_update(const nlohmann::json& update) {
  auto read = json::from_json<OpenCodeUpdate>(update);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

PromptResponse read_prompt_response(const nlohmann::json& result) {
  auto read = json::from_json<PromptResponse>(result);
  if (!read) return PromptResponse{};
  return std::move(*read);
}

}  // namespace nolm::opencode
