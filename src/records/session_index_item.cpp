/*
 * Converts index entries to and from JSON, as text or as parsed values, through one codec, so both
 * forms share the same field rules. Read failures come back as error text.
 */
#include "records/session_index_item.h"

namespace nolm::records {

Result<SessionIndexItem> read_session_index_item(std::string_view text) {
  auto read = json::from_str<SessionIndexItem>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

Result<SessionIndexItem> session_record_from_value(const nlohmann::json& value) {
  auto read = json::from_json<SessionIndexItem>(value);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string write_session_index_item(const SessionIndexItem& item) { return json::to_string(item); }

// The tag argument exists to select this overload, since functions cannot differ by return type
// alone.
nlohmann::json write_session_index_item(AsValue, const SessionIndexItem& item) {
  return json::to_json(item);
}

std::string_view serialize_session_status(SessionStatus status) {
  return json::Codec<SessionStatus>::to_name(status);
}

}  // namespace nolm::records
