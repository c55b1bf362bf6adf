#pragma once
// Whether a newer version of each agent program exists, and updating,
// installing and looking again for one. Installs run npm for the agent's
// package at a pinned version rather than a downloaded install script; an
// agent with no package is left for the user to install.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/codec.h"
#include "records/harness_kind.h"
#include "shared/agent_packages.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

struct AgentUpdate {
  HarnessKind harness;
  std::string label;
  std::string current;
  std::string latest;
  friend bool operator==(const AgentUpdate&, const AgentUpdate&) = default;
};
NOLM_JSON_RECORD(AgentUpdate, "AgentUpdate", field("harness", &AgentUpdate::harness),
                 field("label", &AgentUpdate::label), field("current", &AgentUpdate::current),
                 field("latest", &AgentUpdate::latest))

struct AgentUpdateCheck {
  HarnessKind harness;
  std::optional<AgentUpdate> update;
};
NOLM_JSON_RECORD(AgentUpdateCheck, "AgentUpdateCheck", field("harness", &AgentUpdateCheck::harness),
                 field("update", &AgentUpdateCheck::update))

// What `grok update --check --json` prints.
struct GrokUpdateCheck {
  std::string current_version;
  std::string latest_version;
};
NOLM_JSON_RECORD(GrokUpdateCheck, "GrokUpdateCheck",
                 field("currentVersion", &GrokUpdateCheck::current_version),
                 field("latestVersion", &GrokUpdateCheck::latest_version))

// Where the newest versions are published and the installation guides are;
// every host is reached over HTTPS.
struct AgentSources {
  std::string claude_releases = "https://downloads.claude.ai";
  std::string npm_registry = "https://registry.npmjs.org";
  std::string pi_site = "https://pi.dev";
  std::string fx_releases = "https://releases.fx.dev";
  std::string claude_guide{shared::kClaudeGuide};
  std::string codex_guide{shared::kCodexGuide};
  std::string pi_guide{shared::kPiGuide};
  std::string fx_guide{shared::kFxGuide};
  std::string grok_guide{shared::kGrokGuide};
  std::string opencode_guide{shared::kOpencodeGuide};
};
void set_agent_sources(AgentSources sources);
// Until set in process, the sources come from NOLM_AGENT_SOURCES when it is
// set: a base under which "/claude", "/npm", "/pi" and "/fx" stand for the
// four release hosts (tests point it at a loopback fake). Plain http is
// taken for a loopback host only.
AgentSources agent_sources();
std::optional<AgentSources> agent_sources_under(std::string_view base);

using shared::kClaudeCodePackage;
using shared::kCodexPackage;
using shared::kPiPackage;

// The six agents in the fixed order; an agent whose check could not be read
// (in 15 seconds) is left out, one with nothing to report has no update.
asio::awaitable<std::vector<AgentUpdateCheck>> check_agent_updates();

// Runs the agent's own update command (300 seconds at most), then reads its
// versions again: the update when it is still behind, none when current.
// A program outside the six is refused, so nothing named by the caller runs.
asio::awaitable<Result<std::optional<AgentUpdate>>> update_agent(HarnessKind harness);

// Installs Claude Code, Codex or pi through npm into ~/.local (300 seconds at
// most) unless it is already found; the others get the install-it-yourself
// message. Succeeds when the agent is found afterwards.
asio::awaitable<Result<>> install_agent(HarnessKind harness);

// npm's arguments that install the pinned package of Claude Code, Codex or
// pi into `home`/.local; none for the others. The install button runs them,
// and the line a terminal runs or a user copies is made of them too, so a
// hand install lands where the button's would.
std::optional<std::vector<std::string>> npm_install_arguments(const HarnessKind& harness,
                                                              const std::filesystem::path& home);

// Forgets the agent's cached location and looks again.
asio::awaitable<bool> recheck_agent(HarnessKind harness);

// "Nolm can't install {label} here. Install it yourself: {guide}", or "Nolm
// can't install {name}" for a program outside the six.
std::string manual_install_message(const HarnessKind& harness);

// Claude Code's update channel, "stable" or "latest" (the default), from
// ~/.claude/settings.json; fx's "update_channel" from ~/.fx/settings.json.
std::string claude_update_channel();
std::optional<std::string> fx_update_channel();

}  // namespace nolm::harness
