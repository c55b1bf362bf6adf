#include "headless_server/connection_args.h"

#include <nlohmann/json.hpp>

namespace nolm::server {

Result<std::vector<std::string>> read_viewing_args(const nlohmann::json& args) {
  auto read = json::from_json<ViewingArgs>(args);
  if (!read)
    return std::unexpected("invalid arguments to set_viewing: " + read.error().to_string());
  if (read->sessions.size() > kViewedSessions) read->sessions.resize(kViewedSessions);
  return std::move(read->sessions);
}

Result<bool> read_present_args(const nlohmann::json& args) {
  auto read = json::from_json<PresentArgs>(args);
  if (!read)
    return std::unexpected("invalid arguments to set_present: " + read.error().to_string());
  return read->present;
}

}  // namespace nolm::server
