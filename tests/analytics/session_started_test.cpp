// The properties of "session_started", from the index entry and where the
// session runs.
#include "analytics/session_started.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nolm::analytics {
namespace {

using Json = nlohmann::json;
using records::SessionIndexItem;

// The call returns the JSON it built and each case compares it whole, so an unexpected key fails
// as surely as a wrong value: a local session must have no "remote_os" at all.
TEST(SessionStarted, PropertiesOfLocalAndRemoteSessions) {
  SessionIndexItem plain;
  plain.harness = records::HarnessKind::from_id("claude_code");
  plain.model = "sonnet";
  plain.permission_mode = records::ApprovalPolicy::Manual;

  // Starts from plain and overwrites each field that feeds a flag. "bot" and "by_bot" have no
  // field here, since they reach the call as arguments.
  SessionIndexItem full = plain;
  full.harness = records::HarnessKind::from_id("codex");
  // An empty model is sent as "" while the unset effort of plain is sent as null, so the two must
  // not be folded together.
  full.model = "";
  full.effort = records::Effort::Xhigh;
  full.permission_mode = records::ApprovalPolicy::BypassPermissions;
  full.fast = true;
  // These three reach the event only as true or false, under "worktree", "spawned" and "routine";
  // the name and the ids themselves stay out of it.
  full.worktree_name = "w";
  full.parent_session_id = "p";
  full.routine_run = "r";

  const Json local = {{"harness", "claude_code"},
                      {"model", "sonnet"},
                      {"effort", nullptr},
                      {"permission_mode", "manual"},
                      {"fast", false},
                      {"worktree", false},
                      {"spawned", false},
                      {"bot", false},
                      {"by_bot", false},
                      {"routine", false},
                      {"location", "local"}};
  // Copies local, then update() replaces the keys it shares and adds the rest. For remote linux,
  // "location" is replaced and "remote_os" added, so 11 keys become 12.
  auto with = [&local](Json changes) {
    Json out = local;
    out.update(changes);
    return out;
  };
  const struct {
    const char* what;
    // A reference, so plain and full have to outlive the table.
    const SessionIndexItem& item;
    bool bot, by_bot;
    // Holds three states: nullopt is a local session, RemoteMachine{} a remote one whose system is
    // unknown, and RemoteMachine{"linux"} a known one. Names are compared exactly, so "Linux" is
    // sent as "other".
    std::optional<RemoteMachine> remote;
    Json sent;
  } cases[] = {
      {"plain and local: no remote_os, effort null", plain, false, false, std::nullopt, local},
      {"a bot's chat", plain, true, false, std::nullopt, with({{"bot", true}})},
      {"a bot's task", plain, false, true, std::nullopt, with({{"by_bot", true}})},
      {"every flag", full, false, false, std::nullopt,
       with({{"harness", "codex"},
             {"model", ""},
             {"effort", "xhigh"},
             {"permission_mode", "bypassPermissions"},
             {"fast", true},
             {"worktree", true},
             {"spawned", true},
             {"routine", true}})},
      {"remote linux", plain, false, false, RemoteMachine{"linux"},
       with({{"location", "remote"}, {"remote_os", "linux"}})},
      {"remote macos", plain, true, false, RemoteMachine{"macos"},
       with({{"location", "remote"}, {"remote_os", "macos"}, {"bot", true}})},
      {"remote windows", plain, false, false, RemoteMachine{"windows"},
       with({{"location", "remote"}, {"remote_os", "other"}})},
      {"remote Linux is not linux", plain, false, false, RemoteMachine{"Linux"},
       with({{"location", "remote"}, {"remote_os", "other"}})},
      {"remote, system unknown", plain, false, false, RemoteMachine{},
       with({{"location", "remote"}, {"remote_os", "unknown"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track_session_started(c.item, c.bot, c.by_bot, c.remote), c.sent) << c.what;
  }
  SessionIndexItem older = plain;
  older.permission_mode = records::ApprovalPolicy::Auto;  // read from "acceptEdits" too
  EXPECT_EQ(track_session_started(older, false, false, std::nullopt)["permission_mode"], "auto");
}

}  // namespace
}  // namespace nolm::analytics
