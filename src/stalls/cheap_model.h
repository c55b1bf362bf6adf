#pragma once
// One-shot runs of an agent program with a cheap model: no tools, no saved
// session, one question, a deadline, the answer text back. Claude Code,
// Codex and fx run this way; the other harnesses are refused. Titles and
// the stall triage both run through here.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/harness_kind.h"
#include "runtime/child_process.h"

namespace nolm::stalls {

namespace asio = boost::asio;

// The program located and started as agent programs are, with the
// harness's arguments and environment: Claude Code in `cwd` (the scratch
// folder when none), Codex and fx in the data directory's "title-scratch".
// The refusal texts for pi, Grok, OpenCode and harnesses this build does not
// know come before any program is looked up.
// "title-scratch" in the data directory, made on first use and never
// cleaned: where Codex and fx run with nothing of a project around them.
asio::awaitable<Result<std::filesystem::path>> title_scratch_dir();

asio::awaitable<Result<runtime::Command>> cheap_model_command(const records::HarnessKind& harness,
                                                              const std::string& system,
                                                              const std::string& prompt,
                                                              std::optional<std::string> cwd);

// The ten arguments after Claude Code's eleven that make it answer one JSON
// line with `system` as its system prompt; no other harness takes them.
void ask_claude_for_json(runtime::Command& command, const std::string& system);

struct CheapModelOutput {
  std::string stdout_text;  // valid UTF-8
  std::string stderr_bytes;
};

// A failure's own message and, apart, what caused it (empty when nothing
// did): the title log names only the message.
struct CheapModelFailure {
  std::string message;
  std::string cause;
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

// Runs it with nothing on standard input, killed (with its process group)
// once `limit` passes. Failures: "couldn't start {} {}", "{} failed {}",
// "{} timed out {}", "{} exited with {} {}{}", "{} wrote invalid utf-8 {}";
// {} the harness label, then `label`.
asio::awaitable<std::expected<CheapModelOutput, CheapModelFailure>> run_cheap_model(
    runtime::Command command, records::HarnessKind harness, std::string label,
    std::chrono::milliseconds limit);

struct CheapAnswer {
  std::string text;
  // ", {} tokens…" for Claude Code; empty for the others.
  std::string usage;
};

// The command in the scratch folder, Claude Code asked for JSON, the run,
// and Claude Code's answer read from its JSON: the stall triage's question.
asio::awaitable<Result<CheapAnswer>> ask_cheap_model(records::HarnessKind harness,
                                                     std::string question, std::string system,
                                                     std::string label,
                                                     std::chrono::milliseconds limit);

}  // namespace nolm::stalls
