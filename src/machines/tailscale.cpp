#include "machines/tailscale.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/child_path.h"

namespace nolm::machines {

std::optional<fs::path> find_tailscale() {
  const char* path = std::getenv("PATH");
  return platform::find_on_path("tailscale", path ? path : "");
}

runtime::Command tailscale_command(const fs::path& tool, bool elevate,
                                   const std::vector<std::string>& args) {
  runtime::Command command;
  if (elevate) command.argv = {"sudo", "-n"};
  command.argv.push_back(tool.string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = runtime::Environment::current();
  command.env.set("TAILSCALE_BE_CLI", "1");
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.group = runtime::ProcessGroup::new_group;
  return command;
}

asio::awaitable<Result<TailscaleRun>> run_tailscale(runtime::Command command,
                                                    std::chrono::seconds limit) {
  auto captured = co_await runtime::capture_output(std::move(command), limit);
  if (!captured) {
    // A run that outlived its limit was killed: unsuccessful, not an error.
    if (captured.error().find(" timed out after ") != std::string::npos) {
      co_return TailscaleRun{};
    }
    co_return std::unexpected(with_cause("could not run tailscale", captured.error()));
  }
  co_return TailscaleRun{captured->status.success(), captured->stdout_text + captured->stderr_text};
}

std::optional<nlohmann::json> parse_tailscale_json(std::string_view output) {
  auto brace = output.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto status = nlohmann::json::parse(output.substr(brace), nullptr, false);
  if (status.is_discarded() || !status.is_object()) return std::nullopt;
  return status;
}

TailscaleDiagnosis tailscale_backend_state(const nlohmann::json& status, bool fix) {
  auto text = [](const nlohmann::json& object, const char* key) -> std::string {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string state = text(status, "BackendState");
  if (state == "Running") {
    auto self = status.find("Self");
    auto domains = status.find("CertDomains");
    if (self != status.end() && self->is_object() && domains != status.end() &&
        domains->is_array() && !domains->empty()) {
      std::string name = text(*self, "DNSName");
      while (!name.empty() && name.back() == '.') name.pop_back();
      return TailscaleReady{std::move(name)};
    }
    return tunnels::need::Https{};
  }
  if (state == "NeedsLogin" || state == "NeedsMachineAuth" || state == "NoState") {
    std::string url = text(status, "AuthURL");
    return tunnels::need::SignIn{fix, url.empty() ? std::nullopt : std::optional(url)};
  }
  if (state == "Stopped") return tunnels::need::Start{fix};
  return tunnels::need::Start{false};
}

asio::awaitable<bool> can_repair_tailscale() { co_return false; }

}  // namespace nolm::machines
