#include "harness/agent_availability.h"

#include "base/home.h"
#include "base/shell_quote.h"
#include "harness/agent_lookup.h"
#include "harness/agent_updates.h"
#include "harness/harness_names.h"

namespace nolm::harness {

namespace {

using Kind = records::HarnessKind::Kind;

// A word as a shell reads it back: quoted only when it holds more than
// letters, digits and the characters of paths and package names.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789@%+=:,./_-") == std::string::npos;
  return plain ? word : shell_quote(word);
}

}  // namespace

// The npm command for the agents with a pinned package: no script is
// downloaded and run.
std::optional<std::string> agent_install_command(Kind kind) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto args = npm_install_arguments(records::HarnessKind(kind), *home);
  if (!args) return std::nullopt;
  std::string line = "npm";
  for (const auto& arg : *args) line += " " + shell_word(arg);
  return line;
}

std::string agent_docs_url(Kind kind) {
  const AgentSources s = agent_sources();
  switch (kind) {
    case Kind::ClaudeCode:
      return s.claude_guide;
    case Kind::Codex:
      return s.codex_guide;
    case Kind::Pi:
      return s.pi_guide;
    case Kind::Fx:
      return s.fx_guide;
    case Kind::Grok:
      return s.grok_guide;
    case Kind::OpenCode:
      return s.opencode_guide;
    case Kind::Unknown:
      break;
  }
  return {};
}

namespace {

std::optional<std::string> login_hint(Kind kind) {
  switch (kind) {
    case Kind::Pi:
      return "then type /login and pick the provider";
    case Kind::Fx:
    case Kind::OpenCode:
      return "and pick the provider it asks for";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string default_login_command(const records::HarnessKind& harness) {
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return "claude auth login";
    case Kind::Codex:
      return "codex login";
    case Kind::Pi:
      return "pi";
    case Kind::Fx:
      return "fx login";
    case Kind::Grok:
      return "grok login";
    case Kind::OpenCode:
      return "opencode auth login";
    case Kind::Unknown:
      break;
  }
  return std::string();
}

AgentAvailability agent_availability_of(const records::HarnessKind& harness, bool found) {
  AgentAvailability a;
  a.harness = harness;
  a.available = found;
  a.label = harness_label(harness);
  a.reason = found ? "Nolm can't run " + a.label + " sessions yet."
                   : a.label + " isn't installed, so this session can't start.";
  if (!found) {
    a.install_command = agent_install_command(harness.kind());
    a.docs_url = agent_docs_url(harness.kind());
  }
  a.login_command = default_login_command(harness);
  // A program outside the six is told by its own name.
  if (a.login_command.empty()) a.login_command = std::string(harness.id());
  a.login_hint = login_hint(harness.kind());
  return a;
}

boost::asio::awaitable<std::vector<AgentAvailability>> agent_availability() {
  std::vector<AgentAvailability> all;
  all.reserve(kAgentOrder.size());
  for (Kind kind : kAgentOrder) {
    records::HarnessKind harness(kind);
    AgentAvailability a = agent_availability_of(harness, co_await harness_installed(harness));
    // The field is its own look-up: a program installed or removed meanwhile
    // shows as it is now.
    a.available = co_await harness_installed(harness);
    // A program just put outside the PATH is signed in by its whole path.
    if (a.available) {
      if (auto quoted = co_await program_off_path(harness)) {
        const std::string login = default_login_command(harness);
        a.login_command =
            with_program(std::move(a.login_command), login.substr(0, login.find(' ')), *quoted);
      }
    }
    all.push_back(std::move(a));
  }
  co_return all;
}

}  // namespace nolm::harness
