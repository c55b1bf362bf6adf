#pragma once
// Drafts: tasks saved for the user to start later, listed, removed, or
// started as a session spawned by the caller.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "protocol/summaries.h"

namespace nolm::cli {

struct NewDraft {
  std::string prompt;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> harness;
  bool fast = false;
  std::optional<std::string> base;
  std::optional<std::string> permission_mode;
};

struct DraftLs {
  bool all = false;
  bool json = false;
  std::optional<std::filesystem::path> project;
};

Result<void> run_draft_new(const NewDraft& args);
Result<void> run_draft_ls(const DraftLs& args);
Result<void> run_draft_rm(const std::string& id);
Result<void> run_draft_start(const std::string& id);

// One row of the text listing, with its newline.
std::string draft_row(const protocol::DraftSummary& draft);

// The `draft` group and its commands, in help order.
void declare_drafts(Commands& commands);

}  // namespace nolm::cli
