#pragma once
// One-shot runs of an agent program with a cheap model: no tools, no saved
// session, one question, a deadline, the answer text back. Claude Code,
// Codex and fx run this way; the other harnesses are refused.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/harness_kind.h"
#include "runtime/child_process.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

struct CheapAnswer {
  std::string text;
  // ", {} tokens…" for Claude Code; empty for the others.
  std::string usage;
};

// The program located and started as agent programs are, with the
// harness's arguments and environment; the refusal texts for pi, Grok,
// OpenCode and harnesses this build does not know.
asio::awaitable<Result<runtime::Command>> cheap_model_command(const records::HarnessKind& harness,
                                                              const std::string& question,
                                                              const std::string& system);

// Runs it in the data directory's "title-scratch" with nothing on standard
// input, killed (with its process group) once `limit` passes. Failures:
// "couldn't start {} {}: …", "{} failed {}: …", "{} timed out {}",
// "{} exited with {} {}{}", "{} wrote invalid utf-8 {}: …" and Claude
// Code's answer errors; {} the harness label, then `purpose`.
asio::awaitable<Result<CheapAnswer>> run_cheap_model(records::HarnessKind harness,
                                                     std::string question, std::string system,
                                                     std::string purpose,
                                                     std::chrono::milliseconds limit);

}  // namespace nolm::orchestration
