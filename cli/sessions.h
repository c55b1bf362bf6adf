#pragma once
// Starting, listing and messaging sessions.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "protocol/summaries.h"

namespace nolm::cli {

struct New {
  std::string prompt;
  std::optional<std::filesystem::path> project;
  bool no_worktree = false;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> harness;
  std::optional<std::string> base;
  std::optional<std::string> title;
  std::vector<std::string> issues;
  bool fast = false;
  std::optional<std::string> permission_mode;
  bool hidden = false;
};

struct Ls {
  bool all = false;
  bool json = false;
  std::optional<std::filesystem::path> project;
};

struct Send {
  std::string session_id;
  std::string prompt;
};

// Each prints its result (ids and rows on standard output, notes on
// standard error) or gives the error text of the run.
Result<void> run_session_new(const New& args);
Result<void> run_session_ls(const Ls& args);
Result<void> run_session_send(const Send& args);

// One row of the text listing, with its newline.
std::string session_row(const protocol::SessionSummary& session);

// The `session` group and its new, ls and send; the other session commands after them.
void declare_sessions(Commands& commands);
// The hidden `new`, `ls` and `send`, the spellings before `session`.
void declare_old_session_spellings(Commands& commands);

}  // namespace nolm::cli
