/*
 * Builds shell command lines for an agent's update or sign-in and hands them to
 * start_login_terminal. Each terminal function first awaits its line builder, and an error there
 * is returned before any terminal opens. Paths go through shell_quote because the line is shell
 * text, not an argument list.
 */
#include "harness/terminal_commands.h"

#include "harness/agent_cli.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "harness/login_terminal.h"
#include "harness/program_run.h"
#include "harness/sign_in.h"
#include "harness/tool_command.h"

namespace nolm::harness {

namespace {

// The arguments start with a space because they are appended straight after the quoted program;
// null marks a kind with no update command.
const char* update_arguments(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
    case HarnessKind::Kind::Codex:
    case HarnessKind::Kind::Grok:
      return " update";
    case HarnessKind::Kind::Pi:
      return " update --self";
    case HarnessKind::Kind::Fx:
    case HarnessKind::Kind::OpenCode:
      return " upgrade";
    case HarnessKind::Kind::Unknown:
      break;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<Result<std::string>> update_terminal_command(HarnessKind harness) {
  const char* arguments = update_arguments(harness);
  if (!arguments) co_return std::unexpected("Nolm can't update " + harness_label(harness));
  fs::path program = co_await resolve_agent(harness);
  std::string path = set_child_path(program);
  // The assignment in front of the program applies to that one command only, so the shell's own
  // PATH stays as it was.
  co_return "PATH=" + shell_quote(path) + " " + shell_quote(utf8_lossy(program.native())) +
      arguments;
}

asio::awaitable<Result<>> update_agent_in_terminal(HarnessKind harness) {
  auto line = co_await update_terminal_command(std::move(harness));
  if (!line) co_return std::unexpected(line.error());
  co_return co_await start_login_terminal(std::move(*line), std::string());
}

asio::awaitable<Result<std::string>> agent_login_command(HarnessKind harness,
                                                         std::optional<std::string> provider,
                                                         std::string auth) {
  std::optional<std::string_view> given;
  if (provider) given = *provider;
  auto checked = check_provider_name(given);
  if (!checked) co_return std::unexpected(checked.error());
  auto options = co_await sign_in_options(harness, std::move(*checked));
  // Points into options, which must outlive it; null after the loop means that no id matched auth.
  const SignInOption* chosen = nullptr;
  for (const auto& option : options) {
    if (option.id == auth) {
      chosen = &option;
      break;
    }
  }
  if (!chosen || !chosen->command)
    co_return std::unexpected(harness_label(harness) + " has no such sign-in.");
  std::string command = *chosen->command;
  // The trailing space makes only the whole first word match: "opencode auth login" keeps "auth
  // login" after the quoted path, while a command starting with "opencode-x" is left alone.
  constexpr std::string_view kWord = "opencode ";
  if (harness.kind() == HarnessKind::Kind::OpenCode && command.starts_with(kWord)) {
    fs::path program = co_await resolve_agent(harness);
    command = shell_quote(utf8_lossy(program.native())) + " " + command.substr(kWord.size());
  }
  co_return command;
}

asio::awaitable<Result<>> run_agent_login(HarnessKind harness, std::optional<std::string> provider,
                                          std::string auth, std::string cwd) {
  auto line =
      co_await agent_login_command(std::move(harness), std::move(provider), std::move(auth));
  if (!line) co_return std::unexpected(line.error());
  co_return co_await start_login_terminal(std::move(*line), std::move(cwd));
}

}  // namespace nolm::harness
