/*
 * Decodes the arguments of two connection commands, and a decoding failure returns before anything
 * is changed; the viewing list goes back to the caller, while presence is recorded here.
 */
#include "headless_server/connection_args.h"

#include "dispatch/args_reader.h"

namespace nolm::server {

Result<std::vector<std::string>> read_viewing_args(json::Value args) {
  auto read = dispatch::decode_command_args<ViewingArgs>("set_viewing", std::move(args));
  if (!read) return std::unexpected(std::move(read).error());
  // Repeats are not removed, so a session named twice takes two places.
  if (read->sessions.size() > kViewedSessions) read->sessions.resize(kViewedSessions);
  return std::move(read->sessions);
}

Result<> set_present(std::uint64_t connection, json::Value args) {
  auto read = dispatch::decode_command_args<PresentArgs>("set_present", std::move(args));
  if (!read) return std::unexpected(std::move(read).error());
  analytics::record_presence(connection, read->present);
  return {};
}

}  // namespace nolm::server
