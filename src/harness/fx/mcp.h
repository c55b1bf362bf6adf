#pragma once
// The MCP servers of the user's fx configuration (".fx/mcp.json" in the
// home folder), in the form a new or resumed fx conversation takes them, and
// the request that drops a server fx refuses and asks again.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/codex/rpc.h"

namespace nolm::fx {

namespace asio = boost::asio;

// Never fails: every problem leaves servers out.
asio::awaitable<std::vector<nlohmann::json>> fx_mcp_servers();
// `method` with "mcpServers" set; a refused server is dropped and the request
// sent again.
asio::awaitable<Result<nlohmann::json>> send_with_mcp_servers(codex::RpcClient& rpc,
                                                              std::string method,
                                                              nlohmann::json params,
                                                              std::vector<nlohmann::json> servers);

bool is_env_name(std::string_view text);

// The pure steps, for tests: the sign-in modes of "fx mcp list" by server,
// and the servers of a configuration file with the variables resolved.
std::map<std::string, std::string> read_mcp_sign_in_modes(std::string_view output);
std::vector<std::string> mcp_variable_names(const nlohmann::json& config);
std::vector<nlohmann::json> mcp_server_values(const nlohmann::json& config,
                                              const std::map<std::string, std::string>& env,
                                              const std::map<std::string, std::string>& modes);

}  // namespace nolm::fx
