/*
 * Builds shell command lines that update, sign in or install an agent, and opens a terminal on
 * them. The update and login functions come in pairs: one makes the line, the other passes it to
 * start_login_terminal, so the line can also be had without opening anything. Programs are located
 * with resolve_agent and quoted, because bash reads the line as script text. An error while making
 * a line is returned before a terminal opens.
 */
#include "accounts/terminal_commands.h"

#include <filesystem>

#include "accounts/agent_cli.h"
#include "accounts/login_terminal.h"
#include "accounts/sign_in.h"
#include "base/home.h"
#include "harness/agent_availability.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "platform/launch_app.h"

namespace nolm::harness {

namespace {

// The words start with a space because they are appended straight after the quoted program.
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
  // A name outside the six is a program of its own, run with none.
  return "";
}

// An empty string and null differ here: "" means the bare program is the sign-in, as for pi, while
// null means there is none and the caller must refuse.
const char* login_words(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
    case HarnessKind::Kind::OpenCode:
      return " auth login";
    case HarnessKind::Kind::Codex:
    case HarnessKind::Kind::Fx:
    case HarnessKind::Kind::Grok:
      return " login";
    case HarnessKind::Kind::Pi:
      return "";
    case HarnessKind::Kind::Unknown:
      break;
  }
  return nullptr;
}

// Both sign-in terminals run the file the sessions would run.
asio::awaitable<std::string> quoted_program(const HarnessKind& harness) {
  fs::path program = co_await resolve_agent(harness);
  co_return shell_quote(utf8_lossy(program.native()));
}

// The error code overload keeps a missing or unreadable home folder from throwing; it just leads
// to "/".
std::string home_or_root() {
  std::error_code ec;
  if (auto home = home_dir(); home && std::filesystem::is_directory(*home, ec))
    return home->native();
  return "/";
}

}  // namespace

asio::awaitable<Result<std::string>> update_terminal_command(HarnessKind harness) {
  const char* arguments = update_arguments(harness);
  fs::path program = co_await resolve_agent(harness);
  std::string path = set_child_path(program);
  // An assignment in front of a command holds for that command alone, so the script's later lines
  // keep the terminal's PATH. For Codex the line reads PATH=... program update.
  co_return "PATH=" + shell_quote(path) + " " + shell_quote(utf8_lossy(program.native())) +
      arguments;
}

asio::awaitable<Result<>> update_agent_in_terminal(HarnessKind harness) {
  auto line_or = co_await update_terminal_command(std::move(harness));
  auto line = CO_TRY(std::move(line_or));
  co_return co_await start_login_terminal(std::move(line), std::string());
}

// Checks the provider name, then finds the way by id among those sign_in_options gives. A way
// without a command takes a key, so it is refused like an unknown one.
asio::awaitable<Result<std::string>> agent_login_command(HarnessKind harness,
                                                         std::optional<std::string> provider,
                                                         std::string auth) {
  std::optional<std::string_view> given;
  if (provider) given = *provider;
  auto checked = CO_TRY(check_provider_name(given));
  auto options = co_await sign_in_options(harness, std::move(checked));
  // Points into `options`, so the command is copied out below before it is changed.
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
  // Only OpenCode's command names the file Nolm found; every other agent's
  // program is found through the terminal's own PATH.
  constexpr std::string_view kOpenCodeWord = "opencode ";
  // The trailing space in the word makes only a whole "opencode" match. "opencode auth login"
  // drops those nine characters and becomes the quoted program, a space and "auth login".
  if (harness.kind() == HarnessKind::Kind::OpenCode && command.starts_with(kOpenCodeWord))
    command = co_await quoted_program(harness) + " " + command.substr(kOpenCodeWord.size());
  co_return command;
}

asio::awaitable<Result<>> run_agent_login(HarnessKind harness, std::optional<std::string> provider,
                                          std::string auth, std::string cwd,
                                          std::function<void()> ended) {
  auto line_or =
      co_await agent_login_command(std::move(harness), std::move(provider), std::move(auth));
  auto line = CO_TRY(std::move(line_or));
  co_return co_await start_login_terminal(std::move(line), std::move(cwd), std::move(ended));
}

// Needs no provider or way: it uses the agent's general login words, and refuses before looking
// for the program when there are none.
asio::awaitable<Result<std::string>> login_terminal_command(HarnessKind harness) {
  const char* words = login_words(harness);
  if (!words) co_return std::unexpected(harness_label(harness) + " has no such sign-in.");
  co_return co_await quoted_program(harness) + words;
}

asio::awaitable<Result<>> open_login_terminal(HarnessKind harness, std::string cwd) {
  auto line_or = co_await login_terminal_command(std::move(harness));
  auto line = CO_TRY(std::move(line_or));
  co_return co_await start_login_terminal(std::move(line), std::move(cwd));
}

// An agent with an npm install line gets a terminal, and the empty folder makes that start in the
// home folder. The others get their documentation page opened instead.
asio::awaitable<Result<>> install_agent_in_terminal(HarnessKind harness) {
  if (harness.kind() == HarnessKind::Kind::Unknown)
    co_return std::unexpected("Nolm can't install " + std::string(harness.id()));
  if (auto npm = agent_install_command(harness.kind()))
    co_return co_await start_login_terminal(std::move(*npm), std::string());
  co_return co_await platform::launch_app("the browser", agent_docs_url(harness.kind()),
                                          std::vector<std::string>(), home_or_root(), true);
}

}  // namespace nolm::harness
