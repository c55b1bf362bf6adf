#pragma once
// Acting on one session: switching its model, the sidebar's buttons (rename,
// stop, settle, set aside, detach, attach, the need line), and the cards and
// reactions a session posts into its own chat.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

struct ModelArgs {
  std::string session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

Result<void> run_session_model(const ModelArgs& args);

// The nine session subcommands that answer with the session after the change.
enum class Change { Rename, Stop, Settle, Unsettle, SetAside, UnsetAside, Detach, Attach, Need };

struct ChangeArgs {
  Change change = Change::Stop;
  std::string session_id;
  std::string title;             // rename
  bool delete_worktree = false;  // settle
  std::string bot;               // attach
  std::string need;              // need: empty clears it
};

Result<void> run_session_change(const ChangeArgs& args);

// Cards and reactions go into the calling session's chat.
Result<void> run_merge_card(const std::string& task_session_id);
Result<void> run_issue_card(const std::string& repo, const std::vector<uint64_t>& numbers);
Result<void> run_react(const std::string& emoji);

// The session commands after send, rename to react.
void declare_session_changes(Commands& commands);

}  // namespace nolm::cli
