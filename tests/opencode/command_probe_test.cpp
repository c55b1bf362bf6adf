// The command probe of a folder against a scripted stand-in for OpenCode:
// what it keeps, what it refuses, and the throwaway session it deletes.

#include <gtest/gtest.h>

#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/opencode/commands.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::run;

// Answers initialize and session/new as FAKE_OPENCODE_MODE says (or ends
// right after opening the session), then lists
// FAKE_OPENCODE_COMMANDS; every start and every deletion is noted, the
// deletion with whether the probe's process still runs.
constexpr const char* kFake = R"(#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
notes = os.environ["FAKE_OPENCODE_NOTES"]
mode = os.environ.get("FAKE_OPENCODE_MODE", "")
if args[:1] == ["--version"]:
    print("1.19.5")
    sys.exit(0)
with open(notes, "a") as f:
    f.write(" ".join(args) + "\n")
if "delete" in args:
    try:
        os.kill(int(open(notes + ".pid").read()), 0)
        probe = "running"
    except (OSError, ValueError):
        probe = "gone"
    with open(notes, "a") as f:
        f.write("probe " + probe + "\n")
    sys.exit(1 if mode == "delete_fails" else 0)
with open(notes + ".pid", "w") as f:
    f.write(str(os.getpid()))
def say(message):
    print(json.dumps(message), flush=True)
listing = {"jsonrpc": "2.0", "method": "session/update",
           "params": {"sessionId": "ses_probe", "update": {
               "sessionUpdate": "available_commands_update",
               "availableCommands": json.loads(os.environ["FAKE_OPENCODE_COMMANDS"])}}}
for line in sys.stdin:
    message = json.loads(line)
    with open(notes, "a") as f:
        f.write(message["method"] + "\n")
    if message["method"] == "initialize":
        if mode == "refuse":
            say({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": "no"}})
        else:
            say({"jsonrpc": "2.0", "id": message["id"], "result": {}})
    elif message["method"] == "session/new":
        if mode == "exit_after_session":
            say({"jsonrpc": "2.0", "id": message["id"], "result": {"sessionId": "ses_probe"}})
            sys.exit(0)
        if mode == "list_first":
            say(listing)
            say({"jsonrpc": "2.0", "id": message["id"], "result": {"sessionId": "ses_late"}})
        else:
            say({"jsonrpc": "2.0", "id": message["id"], "result": {"sessionId": "ses_probe"}})
            say(listing)
)";

class CommandProbeTest : public ::testing::Test {
 protected:
  CommandProbeTest() {
    nolm::testing::write_file(none_.bin() / "opencode", kFake);
    fs::permissions(none_.bin() / "opencode", fs::perms::owner_all);
    harness::reset_lookups_for_tests();
    forget_opencode_commands_for_tests();
  }
  ~CommandProbeTest() override {
    harness::reset_lookups_for_tests();
    forget_opencode_commands_for_tests();
  }
  std::string notes() const { return nolm::testing::read_file(notes_); }

  nolm::testing::TempDir dir_;
  fs::path notes_ = dir_.path() / "notes";
  // The newest opencode found wins: one the machine has must not be found.
  nolm::testing::NoAgentsInstalled none_;
  nolm::testing::ScopedEnv notes_env_{"FAKE_OPENCODE_NOTES", notes_.c_str()};
  std::string folder_ = dir_.path().string();
};

TEST_F(CommandProbeTest, TheListIsKeptAndItsSessionDeleted) {
  struct Case {
    const char* mode;
    const char* deleted;
  };
  for (auto c : {Case{"", "ses_probe"}, Case{"list_first", "ses_probe"},
                 Case{"delete_fails", "ses_probe"}}) {
    SCOPED_TRACE(c.mode);
    forget_opencode_commands_for_tests();
    fs::remove(notes_);
    nolm::testing::ScopedEnv mode("FAKE_OPENCODE_MODE", c.mode);
    nolm::testing::ScopedEnv commands(
        "FAKE_OPENCODE_COMMANDS",
        R"([{"name":"review","description":"Review the code. Then report."},
            {"name":"init","description":"Set up."}])");
    auto listed = run(list_opencode_commands(folder_, 20s));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "review");
    EXPECT_EQ((*listed)[0].description, "Review the code.");
    EXPECT_EQ((*listed)[1].description, "Set up.");
    // The session named by the list is deleted, while the probe that opened
    // it still runs; a failed deletion loses nothing.
    EXPECT_NE(notes().find(std::string("session delete ") + c.deleted + "\nprobe running\n"),
              std::string::npos)
        << notes();
    EXPECT_EQ(cached_opencode_commands(folder_), *listed);
  }
  // Kept: the next listing starts no program.
  fs::remove(notes_);
  EXPECT_TRUE(run(list_opencode_commands(folder_, 20s)));
  EXPECT_FALSE(fs::exists(notes_));
}

TEST_F(CommandProbeTest, NoUsableListOrARefusalKeepsNothing) {
  struct Case {
    const char* mode;
    const char* commands;
    std::string error;
  };
  const Case cases[] = {
      {"", "[]", "OpenCode published no commands for this directory"},
      {"", R"([{"name":"ok"},{"name":7}])", "OpenCode published no commands for this directory"},
      {"refuse", "[]", R"(opencode refused the probe: {"code":-32000,"message":"no"})"},
      {"exit_after_session", "[]", "opencode exited before publishing its commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands);
    fs::remove(notes_);
    nolm::testing::ScopedEnv mode("FAKE_OPENCODE_MODE", c.mode);
    nolm::testing::ScopedEnv commands("FAKE_OPENCODE_COMMANDS", c.commands);
    auto listed = run(list_opencode_commands(folder_, 20s));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, c.error);
    EXPECT_FALSE(cached_opencode_commands(folder_));
    // A refused probe never asks for a session.
    EXPECT_EQ(notes().find("session/new") == std::string::npos, std::string(c.mode) == "refuse")
        << notes();
    // A session it opened before failing does not stay in the user's list.
    if (std::string(c.mode) == "exit_after_session")
      EXPECT_NE(notes().find("session delete ses_probe"), std::string::npos) << notes();
  }
}

}  // namespace
}  // namespace nolm::opencode
