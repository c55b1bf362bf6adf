#include "launchd/launch_agent.h"

#include "base/home.h"

namespace nolm::launchd {

Result<std::filesystem::path> launch_agent_path() {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home directory"));
  return *home / "Library/LaunchAgents" / (std::string(kServerLabel) + ".plist");
}

}  // namespace nolm::launchd
