/*
 * Holds the fixed answers of the server: the protocol versions it speaks, the result of
 * "initialize", and HTML pages with headers that restrict them. The version check and the
 * negotiation read the same list, so a version added there is both accepted and offered.
 */
#include "mcp_server/answers.h"

#include "harness/claude_code/no_reply.h"

namespace nolm::mcp {

namespace {

constexpr const char* kInstructions =
    "Nolm runs coding agents (Claude Code, Codex and others) on this machine. start_session gives "
    "a task to an agent in its own git worktree and returns at once; follow it with "
    "wait_for_session, calling again while timed_out is true. When a session reports an open "
    "card, the agent is blocked on the user: ask the user, then answer with answer_card. Never "
    "answer a card on the user's behalf.";
// The first entry is the fallback in mcp_initialize_result, so the order matters.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

}  // namespace

bool mcp_version_spoken(std::string_view version) {
  for (auto spoken : kVersions)
    if (version == spoken) return true;
  return false;
}

nlohmann::json mcp_initialize_result(const nlohmann::json& params) {
  // Stays in place when the client names no version, a non-string or an unlisted one: "2024-11-05"
  // is answered with "2025-11-25".
  std::string_view chosen = kVersions[0];
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    // The type test must come first, as get_ref throws on a value that is not a string.
    if (it != params.end() && it->is_string()) {
      for (auto version : kVersions)
        if (it->get_ref<const std::string&>() == version) chosen = version;
    }
  }
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"instructions", kInstructions},
      {"protocolVersion", chosen},
      {"serverInfo",
       {{"name", "nolm"}, {"title", "Nolm"}, {"version", claude_code::kNolmMcpVersion}}}};
}

HttpResponse html_response(uint16_t status, std::string_view body) {
  auto response = http_response(status, "text/html; charset=utf-8", std::string(body));
  // Both headers forbid framing; the policy also blocks scripts and outside resources and lets
  // inline styles through.
  response.set_header("x-frame-options", "DENY");
  response.set_header("content-security-policy",
                      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  return response;
}

}  // namespace nolm::mcp
