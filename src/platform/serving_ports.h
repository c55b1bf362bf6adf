#pragma once
// The local ports that sessions serve: ports listened on below the shells
// that a session's agent started, leaving out shells that run a test suite.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/process_table.h"

namespace nolm::platform {

struct ServingQuery {
  std::uint32_t agent_pid = 0;
  // The least number of the agent's shells that must serve for any port to count.
  std::uint64_t required = 0;
};

using PortsByProcess = std::unordered_map<std::uint32_t, std::vector<std::uint16_t>>;

// One ascending, repeat-free port list per query, in query order. One process
// snapshot and one read of the socket tables serve every query. Blocking;
// never fails.
std::vector<std::vector<std::uint16_t>> serving_ports(const std::vector<ServingQuery>& queries);

// The ports of one agent's serving shells; empty when fewer than `required`
// shells serve.
std::vector<std::uint16_t> shell_ports(const shared::ProcessTable& table,
                                       const PortsByProcess& ports, std::uint32_t agent_pid,
                                       std::uint64_t required);

// Whether a command text runs tests ("npx vitest run", "npm run test:unit",
// "python -m pytest").
bool is_test_command(std::string_view command);

// Whether one word names a test script or runner ("test", "e2e:ci", "jest").
bool is_test_script_name(std::string_view word);

}  // namespace nolm::platform
