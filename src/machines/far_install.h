#pragma once
// Another machine reached over SSH: installing Nolm there with chosen
// tools, and surveying which of those tools it has.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/codec.h"
#include "shared/install_signature.h"
#include "ssh/failure.h"
#include "ssh/tools.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::machines {

namespace asio = boost::asio;
using ssh::default_ssh_tools;
using ssh::SshFailure;
using ssh::SshTools;

// A tool Nolm installs and looks for: its wire id, the name shown, and the
// command it is run as.
struct KnownTool {
  std::string_view id;
  std::string_view label;
  std::string_view command;
};
// git, gh, then the agents, in the order the interface lists them.
std::vector<KnownTool> known_tools();

// Folders the far shell's PATH is given first, where installs put programs.
inline constexpr std::string_view kFarPath =
    "$HOME/.local/bin:$HOME/.grok/bin:$HOME/.pi/agent/bin:$HOME/.bun/bin:$HOME/.npm-global/bin";

struct InstallSettings {
  shared::InstallSource source = shared::build_install_source();
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
  std::chrono::milliseconds fetch_limit = std::chrono::seconds(60);
};

// The script run there; it reads the checked install script from its
// standard input. `picks` are known tool ids.
std::string install_script(const std::vector<std::string>& picks);

// Installs Nolm on the machine of the typed login `line`, then runs its
// `setup` with the picks. "install.sh" and its detached signature are
// fetched here over HTTPS and checked before ssh starts; the checked bytes
// go to the far shell on ssh's standard input. Every line printed after the
// hello is emitted as "server_installing" {"line", "text"}.
asio::awaitable<std::expected<void, SshFailure>> install_on_server(
    std::string line, std::vector<std::string> picks, events::EventSink& sink,
    const InstallSettings& settings = {}, const SshTools& tools = default_ssh_tools());

struct ToolPresence {
  std::string id;
  std::string name;
  bool found = false;
  friend bool operator==(const ToolPresence&, const ToolPresence&) = default;
};
NOLM_JSON_RECORD(ToolPresence, "ToolPresence", field("id", &ToolPresence::id),
                 field("name", &ToolPresence::name), field("found", &ToolPresence::found))

struct ServerSurvey {
  std::string os;
  std::vector<ToolPresence> tools;
  std::optional<std::string> git_command;
  friend bool operator==(const ServerSurvey&, const ServerSurvey&) = default;
};
NOLM_JSON_RECORD(ServerSurvey, "ServerSurvey", field("os", &ServerSurvey::os),
                 field("tools", &ServerSurvey::tools),
                 field("gitCommand", &ServerSurvey::git_command))

std::string survey_script();

// The survey from the lines the script printed after its hello.
ServerSurvey read_survey(const std::vector<std::string>& lines);

// Runs the survey on the machine of the typed login `line` within 30 s.
asio::awaitable<std::expected<ServerSurvey, SshFailure>> survey_server(
    std::string line, const SshTools& tools = default_ssh_tools(),
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace nolm::machines
