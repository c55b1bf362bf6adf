#include "records/merge.h"

#include <nlohmann/json.hpp>

namespace nolm::records {

Result<merge_pr::Args> read_merge_pr_args(const nlohmann::json& args) {
  // A parsed value with surplus elements reports them in its own words.
  if (args.is_array() && args.size() > 4) {
    return std::unexpected(
        json::invalid_length(args.size(), json::Expect{"fewer elements in array"}).to_string());
  }
  auto read = json::from_json<merge_pr::Args>(args.is_null() ? nlohmann::json::object() : args);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace nolm::records
