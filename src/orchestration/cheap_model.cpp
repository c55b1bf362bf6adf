/*
 * Turns a question into one run of an agent program and hands back its answer text. One function
 * finds the program and builds the harness's arguments and environment, or refuses harnesses that
 * cannot run this way. The other takes that command, adds the working folder, empty standard input
 * and process group, runs it under the deadline, and rewrites what went wrong with the harness
 * label and the caller's purpose. Output is checked for success and UTF-8 before it is read, and
 * Claude Code's is parsed further because it arrives as JSON.
 */
#include "orchestration/cheap_model.h"

#include "base/unicode.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/fx/models.h"
#include "harness/harness_names.h"
#include "harness/tool_command.h"
#include "runtime/blocking.h"
#include "stalls/cheap_answers.h"
#include "store/data_dir.h"

namespace nolm::orchestration {
namespace {

using Kind = records::HarnessKind::Kind;

// fx picks its model by the provider selected in its own settings; another
// provider keeps fx's own default.
std::optional<std::string> fx_cheap_model(const std::optional<std::string>& provider) {
  // These are matched exactly, so "codex" gives "gpt-5.6-luna", while an unlisted or absent
  // provider gives nullopt and the caller then leaves FX_MODEL unset.
  if (provider == "gateway") return "openai/gpt-5.4-nano";
  if (provider == "codex") return "gpt-5.6-luna";
  if (provider == "grok") return "grok-4.6";
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<runtime::Command>> cheap_model_command(const records::HarnessKind& harness,
                                                              const std::string& question,
                                                              const std::string& system) {
  switch (harness.kind()) {
    case Kind::ClaudeCode: {
      auto program = co_await harness::find_claude();
      runtime::Command command = harness::agent_command(program);
      // The JSON output format is what stalls::read_claude_answer parses in run_cheap_model, so
      // the two must change together. The question and the system text are separate arguments, so
      // neither needs shell quoting.
      command.argv.insert(command.argv.end(),
                          {"-p",
                           question,
                           "--model",
                           "haiku",
                           "--strict-mcp-config",
                           "--mcp-config",
                           "{\"mcpServers\":{}}",
                           "--disallowed-tools",
                           "Bash,PowerShell,Read,Write,Edit,Glob,Grep,WebFetch,WebSearch,Task",
                           "--permission-mode",
                           "auto",
                           "--effort",
                           "low",
                           "--output-format",
                           "json",
                           "--tools",
                           "",
                           "--system-prompt",
                           system,
                           "--no-session-persistence",
                           "--disable-slash-commands"});
      co_return command;
    }
    case Kind::Codex: {
      auto program = co_await harness::find_codex();
      runtime::Command command = harness::agent_command(program);
      command.argv.insert(
          command.argv.end(),
          {"exec", "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=low", "-c",
           "project_doc_max_bytes=0", "--ignore-user-config", "--ignore-rules", "--ephemeral",
           "--skip-git-repo-check", "-s", "read-only", "--color", "never", question});
      co_return command;
    }
    case Kind::Fx: {
      auto program = co_await harness::find_fx();
      runtime::Command command = harness::agent_command(program);
      command.argv.insert(command.argv.end(),
                          {"ask", "--no-save", "--no-color", "--system", system, question});
      // The settings are read through spawn_blocking to keep that work off the coroutine's thread.
      // A failed read counts as no provider, so it does not stop the run.
      auto provider = co_await runtime::spawn_blocking([] { return fx::fx_settings_provider(); });
      auto model = fx_cheap_model(provider ? *provider : std::nullopt);
      if (model) {
        command.env.set("FX_MODEL", *model);
      } else {
        // Without this, an FX_MODEL already in the command's environment would override fx's own
        // default.
        command.env.remove("FX_MODEL");
      }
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

asio::awaitable<Result<CheapAnswer>> run_cheap_model(records::HarnessKind harness,
                                                     std::string question, std::string system,
                                                     std::string purpose,
                                                     std::chrono::milliseconds limit) {
  auto built = co_await cheap_model_command(harness, question, system);
  if (!built) co_return std::unexpected(built.error());
  runtime::Command command = std::move(*built);
  auto scratch = co_await store::data_subdir("title-scratch");
  if (!scratch) co_return std::unexpected(scratch.error());
  command.cwd = scratch->string();
  command.std_in = runtime::Stdio::null();
  // A group of its own, so the deadline ends whatever the program started.
  command.group = runtime::ProcessGroup::new_group;
  // Copied before the command is moved into capture_output, because the timeout check below needs
  // the name afterwards.
  const std::string program = command.argv.front();
  const std::string label = harness::harness_label(harness);

  auto captured = co_await runtime::capture_output(std::move(command), limit);
  if (!captured) {
    const std::string& error = captured.error();
    // A timeout is told apart by its full text, not by a code: program "fx" with a limit of 20000
    // ms must read "fx timed out after 20000 ms". If capture_output's wording changes, timeouts
    // fall through to the general "failed" message.
    if (error == program + " timed out after " + std::to_string(limit.count()) + " ms")
      co_return std::unexpected(label + " timed out " + purpose);
    if (error.starts_with("could not start "))
      co_return std::unexpected(with_cause("couldn't start " + label + " " + purpose, error));
    co_return std::unexpected(with_cause(label + " failed " + purpose, error));
  }
  // A non-zero exit fails the run even if an answer was printed, with the end of standard error
  // added to say why.
  if (!captured->status.success()) {
    co_return std::unexpected(label + " exited with " + runtime::to_string(captured->status) + " " +
                              purpose + stalls::stderr_tail(captured->stderr_text));
  }
  // Checked before the text is parsed or returned, so callers can rely on valid UTF-8.
  if (!is_valid_utf8(captured->stdout_text)) {
    co_return std::unexpected(
        with_cause(label + " wrote invalid utf-8 " + purpose, "its output is not UTF-8"));
  }
  // Codex and fx print plain text, which is returned untrimmed and with no usage.
  if (harness.kind() != Kind::ClaudeCode)
    co_return CheapAnswer{std::move(captured->stdout_text), {}};
  auto read = stalls::read_claude_answer(captured->stdout_text);
  if (!read) co_return std::unexpected(read.error());
  co_return CheapAnswer{std::move(read->text), std::move(read->usage)};
}

}  // namespace nolm::orchestration
