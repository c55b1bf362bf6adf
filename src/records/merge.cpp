/*
 * Reads merge_pr arguments through their record codec and hands a read failure back as plain error
 * text.
 */
#include "records/merge.h"

#include <nlohmann/json.hpp>

namespace nolm::records {

Result<merge_pr::Args> read_merge_pr_args(const nlohmann::json& args) {
  auto read = json::from_json<merge_pr::Args>(args.is_null() ? nlohmann::json::object() : args);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace nolm::records
