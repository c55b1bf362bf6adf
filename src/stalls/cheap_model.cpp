/*
 * Builds the command for one question to an agent program, runs it under a deadline and hands back
 * what it printed. cheap_model_command chooses program, arguments and folder by harness;
 * ask_claude_for_json appends to that argv, so it has to run after it and before run_cheap_model,
 * which takes the command over. ask_cheap_model chains the three, unwraps Claude Code's JSON and
 * joins a failure's separate message and cause into one error text.
 */
#include "stalls/cheap_model.h"

#include "base/unicode.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/fx/models.h"
#include "harness/harness_names.h"
#include "harness/tool_command.h"
#include "runtime/blocking.h"
#include "stalls/cheap_answers.h"
#include "store/data_dir.h"

namespace nolm::stalls {
namespace {

using Kind = records::HarnessKind::Kind;

// fx picks its model by the provider selected in its own settings; another
// provider keeps fx's own default.
std::optional<std::string> fx_cheap_model(const std::optional<std::string>& provider) {
  // An empty optional equals none of these strings, so an unset provider ends at nullopt just as
  // an unlisted one does.
  if (provider == "gateway") return "openai/gpt-5.4-nano";
  if (provider == "codex") return "gpt-5.6-luna";
  if (provider == "grok") return "grok-4.6";
  return std::nullopt;
}

asio::awaitable<Result<std::string>> scratch_folder() {
  auto scratch_or = co_await title_scratch_dir();
  auto scratch = CO_TRY(std::move(scratch_or));
  co_return scratch.string();
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> title_scratch_dir() {
  co_return co_await store::data_subdir("title-scratch");
}

asio::awaitable<Result<runtime::Command>> cheap_model_command(const records::HarnessKind& harness,
                                                              const std::string& system,
                                                              const std::string& prompt,
                                                              std::optional<std::string> cwd) {
  switch (harness.kind()) {
    // `system` goes unused in this branch: Claude Code gets it through ask_claude_for_json, which
    // the caller adds when it wants JSON.
    case Kind::ClaudeCode: {
      auto program = co_await harness::find_claude();
      runtime::Command command = harness::agent_command(program);
      // The strict flag together with an empty server list keeps the user's own MCP servers out of
      // the run.
      command.argv.insert(command.argv.end(),
                          {"-p", prompt, "--model", "haiku", "--strict-mcp-config", "--mcp-config",
                           "{\"mcpServers\":{}}", "--disallowed-tools",
                           "Bash,PowerShell,Read,Write,Edit,Glob,Grep,WebFetch,WebSearch,Task",
                           "--permission-mode", "auto"});
      if (!cwd) {
        auto scratch_or = co_await scratch_folder();
        auto scratch = CO_TRY(std::move(scratch_or));
        cwd = std::move(scratch);
      }
      command.cwd = std::move(*cwd);
      co_return command;
    }
    case Kind::Codex: {
      // Codex and fx ignore `cwd` and settle the folder first, so a data directory failure ends
      // the call before the program is looked up.
      auto scratch_or = co_await scratch_folder();
      auto scratch = CO_TRY(std::move(scratch_or));
      auto program = co_await harness::find_codex();
      runtime::Command command = harness::agent_command(program);
      // codex exec refuses to start outside a Git repository unless `--skip-git-repo-check` is
      // given, and the scratch folder is not set up as one here. The zero byte limit keeps
      // AGENTS.md text out of the question.
      command.argv.insert(
          command.argv.end(),
          {"exec", "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=low", "-c",
           "project_doc_max_bytes=0", "--ignore-user-config", "--ignore-rules", "--ephemeral",
           "--skip-git-repo-check", "-s", "read-only", "--color", "never", prompt});
      command.cwd = std::move(scratch);
      co_return command;
    }
    case Kind::Fx: {
      auto scratch_or = co_await scratch_folder();
      auto scratch = CO_TRY(std::move(scratch_or));
      auto program = co_await harness::find_fx();
      runtime::Command command = harness::agent_command(program);
      command.argv.insert(command.argv.end(),
                          {"ask", "--no-save", "--no-color", "--system", system, prompt});
      command.cwd = std::move(scratch);
      auto provider = co_await runtime::spawn_blocking([] { return fx::fx_settings_provider(); });
      // Two layers are unwrapped: an outer layer without a value and a provider left unset both
      // become nullopt, so neither stops the run.
      auto model = fx_cheap_model(provider ? *provider : std::nullopt);
      // Without a mapped provider fx picks its own model.
      if (model) command.env.set("FX_MODEL", *model);
      command.env.set("FX_SOUND", "off");
      co_return command;
    }
    case Kind::Pi:
      co_return std::unexpected("pi has no cheap model to title with yet");
    case Kind::Grok:
      co_return std::unexpected("grok titles its own sessions on the wire");
    case Kind::OpenCode:
      co_return std::unexpected("OpenCode titles its own sessions");
    case Kind::Unknown:
      break;
  }
  co_return std::unexpected("no title model for " + std::string(harness.id()));
}

void ask_claude_for_json(runtime::Command& command, const std::string& system) {
  command.argv.insert(command.argv.end(), {"--effort", "low", "--output-format", "json", "--tools",
                                           "", "--system-prompt", system,
                                           "--no-session-persistence", "--disable-slash-commands"});
}

// Checks run in a fixed order: the run itself, then the exit status, then the encoding. A program
// that exits with an error is therefore reported by its status even when its output is not UTF-8
// either.
asio::awaitable<std::expected<CheapModelOutput, CheapModelFailure>> run_cheap_model(
    runtime::Command command, records::HarnessKind harness, std::string label,
    std::chrono::milliseconds limit) {
  using Failure = std::unexpected<CheapModelFailure>;
  command.std_in = runtime::Stdio::null();
  // A group of its own, so the deadline ends whatever the program started.
  command.group = runtime::ProcessGroup::new_group;
  const std::string program = command.argv.front();
  const std::string name = harness::harness_label(harness);

  auto captured = co_await runtime::capture_output(std::move(command), limit);
  if (!captured) {
    const runtime::RunFailure& error = captured.error();
    if (error.kind == runtime::RunFailure::Kind::timed_out)
      co_return Failure(CheapModelFailure{name + " timed out " + label, ""});
    if (error.kind == runtime::RunFailure::Kind::not_started)
      co_return Failure(CheapModelFailure{"couldn't start " + name + " " + label, error.text});
    co_return Failure(CheapModelFailure{name + " failed " + label, error.text});
  }
  if (!captured->status.success()) {
    // An exit code reads "exit code: N"; a signal has no code here and
    // reads as the signal.
    const auto& status = captured->status;
    // With code 2, label "while titling" and a first error line "no login", the message ends in
    // "exited with exit code: 2 while titling: no login". error_detail brings its own colon, so no
    // separator is added.
    std::string how =
        status.code ? "exit code: " + std::to_string(*status.code) : runtime::to_string(status);
    co_return Failure(CheapModelFailure{
        name + " exited with " + how + " " + label + error_detail(captured->stderr_text), ""});
  }
  if (!is_valid_utf8(captured->stdout_text)) {
    co_return Failure(
        CheapModelFailure{name + " wrote invalid utf-8 " + label, "its output is not UTF-8"});
  }
  co_return CheapModelOutput{std::move(captured->stdout_text), std::move(captured->stderr_text)};
}

// The arguments are taken by value so that they live in this coroutine's frame:
// cheap_model_command holds references to `system` and `question` across its own suspensions.
asio::awaitable<Result<CheapAnswer>> ask_cheap_model(records::HarnessKind harness,
                                                     std::string question, std::string system,
                                                     std::string label,
                                                     std::chrono::milliseconds limit) {
  auto built_or = co_await cheap_model_command(harness, system, question, std::nullopt);
  auto built = CO_TRY(std::move(built_or));
  // This test and the one after the run have to agree: read_claude_json expects the JSON that
  // these extra arguments request.
  if (harness.kind() == Kind::ClaudeCode) ask_claude_for_json(built, system);
  auto ran = co_await run_cheap_model(std::move(built), harness, std::move(label), limit);
  if (!ran) co_return std::unexpected(ran.error().text());
  if (harness.kind() != Kind::ClaudeCode) co_return CheapAnswer{std::move(ran->stdout_text), {}};
  // A zero exit status is not enough for Claude Code: output without a readable result fails the
  // whole call.
  auto read = CO_TRY(read_claude_json(ran->stdout_text));
  co_return CheapAnswer{std::move(read.text), std::move(read.usage)};
}

}  // namespace nolm::stalls
