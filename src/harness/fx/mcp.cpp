/*
 * Turns the "mcp" object of fx's configuration into the server values a conversation request
 * carries, and sends such a request. fx_mcp_servers reads the file, resolves the variables that
 * headers and tokens name, asks fx for each server's sign-in mode, and hands all three to
 * mcp_server_values, which does no I/O. Every step answers trouble with less, an absent value or
 * an empty map, so a broken entry costs its own server and not the rest. send_with_mcp_servers
 * then works on that list alone, shrinking it each time fx refuses a server.
 */
#include "harness/fx/mcp.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/home.h"
#include "base/log.h"
#include "base/unicode.h"
#include "harness/binpath.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "json/codec.h"
#include "store/secret_masking.h"

namespace nolm::fx {

namespace {

using namespace std::chrono_literals;
// Neither run has a limit of its own; a hung shell or fx must not hold every start.
constexpr std::chrono::milliseconds kRunLimit = 10s;
// Limits one attempt, not the whole exchange: send_with_mcp_servers starts it afresh for each
// resend.
constexpr auto kOpenTimeout = 30s;

// One server entry. header_env maps a header name to the variable that holds its value, and
// bearer_token_env is likewise a variable's name, not the token. A stdio server needs command, an
// http or sse one needs url; mcp_server_values checks that, since reading the entry does not.
struct ServerConfig {
  std::optional<std::string> type;
  bool enabled = true;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> header_env;
  std::optional<std::string> bearer_token_env;
};
NOLM_JSON_RECORD(ServerConfig, "ServerConfig", field("type", &ServerConfig::type, kDefault),
                 field("enabled", &ServerConfig::enabled, kDefault),
                 field("command", &ServerConfig::command, kDefault),
                 field("args", &ServerConfig::args, kDefault),
                 field("env", &ServerConfig::env, kDefault),
                 field("url", &ServerConfig::url, kDefault),
                 field("headers", &ServerConfig::headers, kDefault),
                 field("header_env", &ServerConfig::header_env, kDefault),
                 field("bearer_token_env", &ServerConfig::bearer_token_env, kDefault))

// Server names in order, each with its entry when it reads.
std::vector<std::pair<std::string, std::optional<ServerConfig>>> entries_of(
    const nlohmann::json& config) {
  std::vector<std::pair<std::string, std::optional<ServerConfig>>> out;
  if (!config.is_object()) return out;
  auto mcp = config.find("mcp");
  if (mcp == config.end() || !mcp->is_object()) return out;
  for (const auto& [name, entry] : mcp->items()) {  // nlohmann keeps names sorted
    auto read = json::from_json<ServerConfig>(entry);
    // An entry that does not read keeps its name with nullopt beside it, so one bad entry does not
    // end the walk; both callers skip it.
    out.emplace_back(name, read ? std::optional<ServerConfig>(std::move(*read)) : std::nullopt);
  }
  return out;
}

// {"A": "1"} becomes [{"name": "A", "value": "1"}]; an empty map becomes an empty array, not null.
nlohmann::json pairs(const std::map<std::string, std::string>& values) {
  auto out = nlohmann::json::array();
  for (const auto& [name, value] : values) out.push_back({{"name", name}, {"value", value}});
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets a start just past the last newline through, so "a\r\nb\n" gives "a", "b" and "",
  // and empty text gives one empty line. Callers must expect blank lines.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Takes the variable from this process when it is set there, even to nothing, and otherwise asks a
// login shell, which also sees what the user's profile exports. A value that is not UTF-8 counts
// as not found, because it has to go into JSON later.
asio::awaitable<std::optional<std::string>> resolve_variable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str()); value && is_valid_utf8(value)) {
    co_return std::string(value);
  }
  // The name is pasted unquoted into the shell's command text below, so nothing but letters,
  // digits and underscores may get that far.
  if (!is_env_name(name)) co_return std::nullopt;
  const char* shell = std::getenv("SHELL");
  runtime::Command command;
  command.argv = {shell && *shell ? shell : "/bin/sh", "-l", "-c", "printenv " + name};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::null();
  auto run = co_await harness::run_program(std::move(command), kRunLimit);
  if (!run.finished() || !run.output.status.success()) co_return std::nullopt;
  const std::string& out = run.output.stdout_text;
  if (!is_valid_utf8(out)) co_return std::nullopt;
  for (const auto& line : lines_of(out)) {
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  co_return std::nullopt;
}

// Any failure gives an empty map. mcp_server_values then leaves out the http and sse servers that
// have no header, while stdio servers and those with headers still go through.
asio::awaitable<std::map<std::string, std::string>> sign_in_modes() {
  auto program = co_await harness::find_fx();
  runtime::Command command = harness::tool_command(program);
  command.argv.push_back("mcp");
  command.argv.push_back("list");
  command.env = runtime::Environment::current();
  // Has to follow the assignment of the whole environment, which would otherwise overwrite this
  // PATH.
  command.env.set("PATH", harness::set_child_path(program));
  if (auto home = home_dir()) command.cwd = home->string();
  auto run = co_await harness::run_program(std::move(command), kRunLimit);
  if (!run.finished() || !run.output.status.success())
    co_return std::map<std::string, std::string>{};
  co_return read_mcp_sign_in_modes(harness::utf8_lossy(run.output.stdout_text));
}

}  // namespace

// "HOME_2" passes; "", "2HOME" and "A-B" do not. The ranges are spelled out so that the locale has
// no say.
bool is_env_name(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A line such as "docs source=user auth=none" yields docs -> none. Lines whose second word does
// not begin with "source=" are passed over, and a server without an "auth=" word gets no entry,
// which differs from "none" for mcp_server_values.
std::map<std::string, std::string> read_mcp_sign_in_modes(std::string_view output) {
  std::map<std::string, std::string> modes;
  for (const auto& line : lines_of(output)) {
    auto words = split_white_space(line);
    if (words.size() < 2 || !words[1].starts_with("source=")) continue;
    for (size_t i = 2; i < words.size(); ++i) {
      if (words[i].size() >= 5 && words[i].starts_with("auth=")) {
        modes[std::string(words[0])] = std::string(words[i].substr(5));
        break;
      }
    }
  }
  return modes;
}

std::vector<std::string> mcp_variable_names(const nlohmann::json& config) {
  // A variable shared by several servers is named once, which spares a second login shell for it.
  std::set<std::string> names;
  for (const auto& [name, entry] : entries_of(config)) {
    if (!entry) continue;
    for (const auto& [header, variable] : entry->header_env) names.insert(variable);
    if (entry->bearer_token_env) names.insert(*entry->bearer_token_env);
  }
  return {names.begin(), names.end()};
}

std::vector<nlohmann::json> mcp_server_values(const nlohmann::json& config,
                                              const std::map<std::string, std::string>& env,
                                              const std::map<std::string, std::string>& modes) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, entry] : entries_of(config)) {
    if (!entry || !entry->enabled) continue;
    // An entry that gives no type is a stdio server.
    const std::string type = entry->type.value_or("stdio");
    if (type == "stdio") {
      if (!entry->command) continue;
      out.push_back({{"name", name},
                     {"command", *entry->command},
                     {"args", entry->args},
                     {"env", pairs(entry->env)}});
      continue;
    }
    if (type != "http" && type != "sse") continue;
    // Later sources win: a resolved header_env value replaces a fixed header of the same name, and
    // the bearer token replaces an "Authorization" from either. A variable missing from env
    // changes nothing, so a fixed header stays as it was.
    std::map<std::string, std::string> headers = entry->headers;
    for (const auto& [header, variable] : entry->header_env) {
      if (auto value = env.find(variable); value != env.end()) headers[header] = value->second;
    }
    if (entry->bearer_token_env) {
      if (auto value = env.find(*entry->bearer_token_env); value != env.end()) {
        headers["Authorization"] = "Bearer " + value->second;
      }
    }
    // With no header to send, the server is passed on just when fx listed its mode as "none". A
    // server fx did not list is left out, as is one with any other mode.
    if (headers.empty()) {
      auto mode = modes.find(name);
      if (mode == modes.end() || mode->second != "none") continue;
    }
    if (!entry->url) continue;
    out.push_back(
        {{"type", type}, {"name", name}, {"url", *entry->url}, {"headers", pairs(headers)}});
  }
  return out;
}

asio::awaitable<std::vector<nlohmann::json>> fx_mcp_servers() {
  auto home = home_dir();
  if (!home) co_return std::vector<nlohmann::json>{};
  std::ifstream in(*home / ".fx" / "mcp.json", std::ios::binary);
  // No configuration, or none that reads: no servers, and fx is not asked.
  if (!in) co_return std::vector<nlohmann::json>{};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) co_return std::vector<nlohmann::json>{};
  if (auto mcp = config.find("mcp"); mcp != config.end() && !mcp->is_object())
    co_return std::vector<nlohmann::json>{};
  std::map<std::string, std::string> env;
  for (const auto& name : mcp_variable_names(config)) {
    auto value = co_await resolve_variable(name);
    if (!value) continue;
    // Header values and tokens are secrets: never shown in a log or an event.
    store::remember_secret_value(*value);
    // The move empties value, so it must come after the masking call. A variable that did not
    // resolve has no key here, and its header is left out later.
    env[name] = std::move(*value);
  }
  auto modes = co_await sign_in_modes();
  co_return mcp_server_values(config, env, modes);
}

// The loop ends because each refusal removes at least one server and an empty list returns
// whatever fx answers. With servers a, b and c and a refusal naming 'b', the second request
// carries a and c. The other arguments are held by value across the waits, but rpc is a reference
// and must outlive the call.
asio::awaitable<Result<nlohmann::json>> send_with_mcp_servers(codex::RpcClient& rpc,
                                                              std::string method,
                                                              nlohmann::json params,
                                                              std::vector<nlohmann::json> servers) {
  while (true) {
    params["mcpServers"] = servers;
    auto answer = co_await rpc.request(method, params, kOpenTimeout);
    if (answer) co_return answer;
    // The refusal is known by the request's text: JSON-RPC's "invalid params"
    // code as the client renders it, and fx's words for a server.
    const std::string& error = answer.error();
    bool refused = error.find("(code -32602)") != std::string::npos &&
                   error.find("MCP server") != std::string::npos;
    // Other errors, timeouts among them, go back to the caller without a resend.
    if (servers.empty() || !refused) co_return answer;
    // The quotes are part of the match, so a server named docs is not taken for the refused
    // 'docs2'.
    auto named = std::ranges::find_if(servers, [&](const nlohmann::json& server) {
      auto name = server.find("name");
      return name != server.end() && name->is_string() &&
             error.find("'" + name->get<std::string>() + "'") != std::string::npos;
    });
    // The log line is built before the erase, which destroys the element named points to. Secrets
    // are masked first, as the refusal may quote a header.
    if (named != servers.end()) {
      std::string line =
          "[fx mcp] dropping server " + (*named)["name"].get<std::string>() + ": " + error;
      log_line(log_safe(store::mask_secret_values(line).text));
      servers.erase(named);
    } else {
      log_line(
          log_safe(store::mask_secret_values("[fx mcp] dropping every server: " + error).text));
      // The refusal fits no name in the list, so the last attempt goes out with an empty array and
      // the conversation can still open.
      servers.clear();
    }
  }
}

}  // namespace nolm::fx
