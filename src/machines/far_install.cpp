/*
 * Builds shell scripts, runs them on another machine over SSH and interprets the lines they print.
 * An install parses the login and checks the picks first, then fetches the installer and its
 * signature, and starts ssh only once the signature matches those bytes. A survey needs no
 * download: survey_script prints short tagged lines and read_survey turns them back into a record,
 * so the tags in the two must change together. Both scripts draw on known_tools and the package
 * manager table.
 */
#include "machines/far_install.h"

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "http/http_client.h"
#include "machines/server_list.h"
#include "ssh/address.h"
#include "ssh/forward.h"

namespace nolm::machines {

using ssh::failure;

namespace {

constexpr std::string_view kNotChecked =
    "the installer's signature does not match; nothing was run";
// In bytes, 4 MiB; it bounds the signature's body as well as the installer's, since both come
// through fetch.
constexpr size_t kInstallerCap = 4 * 1024 * 1024;

struct PackageManager {
  std::string_view name;
  std::string_view git_install;
};
// The order is the preference: the survey stops at the first name the far machine has. Each
// git_install ends up between single quotes in read_survey, so it must contain none itself.
constexpr PackageManager kPackageManagers[] = {
    {"apt-get", "apt-get update && apt-get install -y git"},
    {"dnf", "dnf install -y git"},
    {"yum", "yum install -y git"},
    {"apk", "apk add git"},
    {"pacman", "pacman -S --noconfirm git"},
    {"zypper", "zypper install -y git"},
};

// The body of an HTTPS answer with status 200; none for any other status.
asio::awaitable<Result<std::optional<std::string>>> fetch(const std::string& url,
                                                          std::chrono::milliseconds limit) {
  if (!url.starts_with("https://"))
    co_return std::unexpected("could not fetch the installer: " + url + " is not an HTTPS address");
  http::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.max_body = kInstallerCap;
  auto answer = co_await http::http_send(std::move(request));
  if (!answer) co_return std::unexpected("could not fetch the installer: " + answer.error().text);
  // An empty optional, not an error, so that the caller can word a missing installer and a missing
  // signature differently.
  if (answer->status != 200) co_return std::optional<std::string>();
  co_return std::optional(std::move(answer->body));
}

}  // namespace

std::vector<KnownTool> known_tools() {
  return {{"git", "git", "git"},
          {"gh", "GitHub CLI", "gh"},
          {"claude_code", "Claude Code", "claude"},
          {"codex", "Codex", "codex"},
          {"pi", "pi", "pi"},
          {"fx", "fx", "fx"},
          {"grok", "Grok Build", "grok"},
          {"opencode", "OpenCode", "opencode"}};
}

// Picks are joined by commas: {"git", "codex"} gives " --install git,codex", and no picks give a
// bare `setup`. `$HOME` and `$PATH` are left for the far shell to expand. `s=$(cat)` reads
// standard input to its end before anything is run, so a partly read installer is not executed as
// it arrives, and `&&` keeps `setup` from running after an installer that failed.
std::string install_script(const std::vector<std::string>& picks) {
  std::string option;
  for (const auto& pick : picks) option += (option.empty() ? " --install " : ",") + pick;
  return "PATH=\"" + std::string(kFarPath) +
         ":$PATH\"; echo NOLM-SSH hello; exec 2>&1; s=$(cat); NOLM_UPDATING=1 sh -c \"$s\" && "
         "\"$HOME/.local/bin/nolm\" setup" +
         option;
}

asio::awaitable<std::expected<void, SshFailure>> install_on_server(std::string line,
                                                                   std::vector<std::string> picks,
                                                                   events::EventSink& sink,
                                                                   const InstallSettings& settings,
                                                                   const SshTools& tools) {
  auto target = ssh::parse_ssh_address(line);
  if (!target) co_return std::unexpected(failure(target.error()));
  const auto tools_known = known_tools();
  // Checked before the first download, so an unknown pick costs no network traffic.
  for (const auto& pick : picks) {
    bool known = false;
    for (const auto& tool : tools_known) known = known || tool.id == pick;
    // Also what keeps a quote out of the script.
    if (!known) co_return std::unexpected(failure(pick + " is not something Nolm installs"));
  }
  auto script = co_await fetch(settings.source.site + "/install.sh", settings.fetch_limit);
  if (!script) co_return std::unexpected(failure(script.error(), false));
  if (!*script)
    co_return std::unexpected(
        failure("could not fetch the installer: no install.sh at " + settings.source.site, false));
  auto signature = co_await fetch(settings.source.site + "/install.sh.sig", settings.fetch_limit);
  if (!signature) co_return std::unexpected(failure(signature.error(), false));
  // A signature missing, or not of these bytes: nothing is run.
  if (!*signature || !shared::signature_matches(**script, **signature, settings.source.public_key))
    co_return std::unexpected(failure(std::string(kNotChecked)));

  // Each later match replaces the earlier one, and the text is used only when the run ends without
  // success.
  std::optional<std::string> said;  // the last error line of the far client
  auto each_line = [&](const std::string& text) {
    if (auto message = strip_cli_prefix(text)) said = std::move(message);
    sink.emit("server_installing", nlohmann::json{{"line", line}, {"text", text}});
  };
  // The very bytes the signature was checked against are moved to the far shell; fetching them
  // again there would bypass the check.
  auto run_or = co_await ssh::run_remote_script(*target, install_script(picks), settings.deadline,
                                                each_line, tools, std::move(**script));
  auto run = CO_TRY(std::move(run_or));
  if (run.exit_ok) co_return std::expected<void, SshFailure>();
  co_return std::unexpected(failure(
      said ? *said : "The install on " + ssh::ssh_host_label(*target) + " did not finish.", false));
}

// On a Linux machine with gh and apt-get but no git, the output after the hello is "os Linux",
// "found gh", "pm apt-get". "admin" is added for root or where sudo needs no password; `-n` makes
// sudo fail rather than wait for one. The closing `true` gives exit status 0 even when the last
// test fails.
std::string survey_script() {
  std::string commands, managers;
  for (const auto& tool : known_tools())
    commands += (commands.empty() ? "" : " ") + std::string(tool.command);
  for (const auto& manager : kPackageManagers)
    managers += (managers.empty() ? "" : " ") + std::string(manager.name);
  return "PATH=\"" + std::string(kFarPath) +
         ":$PATH\"; echo NOLM-SSH hello; echo \"os $(uname -s)\"; for b in " + commands +
         "; do command -v $b >/dev/null 2>&1 && echo \"found $b\"; done; for m in " + managers +
         "; do command -v $m >/dev/null 2>&1 && { echo \"pm $m\"; break; }; done; { [ \"$(id -u)\" "
         "= 0 ] || sudo -n true 2>/dev/null; } && echo admin; true";
}

ServerSurvey read_survey(const std::vector<std::string>& lines) {
  ServerSurvey survey;
  std::optional<std::string> manager;
  bool os_seen = false;
  // Whole lines are compared, so "found pi" is not satisfied by a longer name that starts the
  // same.
  auto has = [&](std::string_view wanted) {
    for (const auto& l : lines)
      if (l == wanted) return true;
    return false;
  };
  for (const auto& l : lines) {
    if (!os_seen && l.starts_with("os ")) {
      survey.os = l.substr(3);
      os_seen = true;
    }
    if (!manager && l.starts_with("pm ")) manager = l.substr(3);
  }
  for (const auto& tool : known_tools()) {
    survey.tools.push_back(
        {std::string(tool.id), std::string(tool.label), has("found " + std::string(tool.command))});
  }
  // git_command stays empty when git is present or the login already has admin rights; it is
  // filled only for a machine that lacks both.
  if (has("found git") || has("admin")) return survey;
  for (const auto& known : kPackageManagers) {
    // With no "pm " line, manager is empty and equals no name, so no command is offered. For
    // apt-get the result is "sudo sh -c 'apt-get update && apt-get install -y git'"; the inner
    // shell puts both halves under sudo.
    if (manager == known.name)
      survey.git_command = "sudo sh -c '" + std::string(known.git_install) + "'";
  }
  return survey;
}

asio::awaitable<std::expected<ServerSurvey, SshFailure>> survey_server(
    std::string line, const SshTools& tools, std::chrono::milliseconds deadline) {
  auto target = ssh::parse_ssh_address(line);
  if (!target) co_return std::unexpected(failure(target.error()));
  std::vector<std::string> lines;
  CO_TRY_DISCARD(co_await ssh::run_remote_script(
      *target, survey_script(), deadline, [&](const std::string& l) { lines.push_back(l); },
      tools));
  co_return read_survey(lines);
}

}  // namespace nolm::machines
