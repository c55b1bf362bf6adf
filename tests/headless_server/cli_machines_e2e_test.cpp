// `nolm machine` against two real headless servers on loopback: A learns B
// by its address and token, lists, renames, disconnects and connects it, and
// reports a connection that fails once B has stopped.
#include <gtest/gtest.h>

#include "cli/nolm_run.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

class CliMachines : public TwoMachines {
 protected:
  NolmRun nolm(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
    NolmOptions options;
    options.env = {{"NOLM_HOME", a_.home.string()},
                   {"NOLM_ENDPOINT", std::nullopt},
                   {"NOLM_SESSION_ID", std::nullopt},
                   {"HOME", a_.user.string()}};
    options.cwd = a_.user;
    options.input = std::move(input);
    return run_nolm(args, options);
  }
};

TEST_F(CliMachines, AddListRenameDisconnectConnectAndRemoveB) {
  start(a_);
  start(b_);
  // The token as the file holds it, piped in.
  NolmRun added = nolm({"machine", "add", "b", b_.url()}, slurp(b_.home / "serve-token"));
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "Connecting to " + b_.url() + "…\nAdded b (" + b_.url() + ").\n");

  NolmRun listed = nolm({"machine", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "b  " + b_.url() + "  connected\n");
  EXPECT_EQ(listed.err, "");
  NolmRun as_json = nolm({"machine", "ls", "--json"});
  json machines = json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(machines.is_array()) << as_json.out;
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0]["name"], "b");
  EXPECT_EQ(machines[0]["status"], "connected");
  EXPECT_TRUE(machines[0]["error"].is_null());
  EXPECT_FALSE(machines[0].contains("unfinished"));
  // The summary's own key order.
  size_t at = 0;
  for (const char* key : {"\"id\"", "\"name\"", "\"address\"", "\"status\"", "\"error\""}) {
    const size_t next = as_json.out.find(key, at);
    EXPECT_NE(next, std::string::npos) << key << " in " << as_json.out;
    at = next == std::string::npos ? at : next;
  }
  EXPECT_TRUE(as_json.out.starts_with("[\n  {\n    \"id\": ")) << as_json.out;

  // An empty name puts back the host.
  NolmRun renamed = nolm({"machine", "rename", "b", ""});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.err, "Renamed it 127.0.0.1.\n");
  ASSERT_EQ(nolm({"machine", "rename", "127.0.0.1", "b"}).status, 0);

  NolmRun off = nolm({"machine", "disconnect", "b"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "b is disconnected. `nolm machine connect b` connects it again.\n");
  NolmRun on = nolm({"machine", "connect", "b"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "b is connected.\n");

  b_.program->stop();
  NolmRun failed = nolm({"machine", "connect", "b"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("nolm: b did not connect: ")) << failed.err;

  NolmRun removed = nolm({"machine", "rm", "b"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "Removed b. Its tasks are cleared from this machine.\n");
  EXPECT_EQ(nolm({"machine", "ls"}).err, "No machines.\n");

  // An SSH login goes to the app as typed, with no token; nothing listens there.
  NolmRun ssh = nolm({"machine", "add", "vps", "ssh", "-p", "1", "user@127.0.0.1"});
  EXPECT_EQ(ssh.status, 1);
  EXPECT_EQ(ssh.out, "");
  EXPECT_TRUE(ssh.err.starts_with("Connecting to ssh -p 1 user@127.0.0.1…\nnolm: ")) << ssh.err;
  EXPECT_EQ(nolm({"machine", "ls"}).err, "No machines.\n");
}

// Adding B again by its address keeps one entry: a new name renames it, an
// empty one gives it its default name (its host), and each run says it
// added the machine under the name it now has.
TEST_F(CliMachines, AddingAListedMachineAgainKeepsOneEntryUnderTheNameItNowHas) {
  start(a_);
  start(b_);
  const std::string token = slurp(b_.home / "serve-token");
  const std::string at = " (" + b_.url() + ").";
  struct Case {
    std::string name;
    std::string said;
    std::string listed;  // the name `machine ls` shows after it
  };
  const Case cases[] = {
      {"b", "Added b" + at, "b"},
      {"b", "Added b" + at, "b"},
      {"bee", "Added bee" + at, "bee"},
      {"", "Added 127.0.0.1" + at, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    NolmRun added = nolm({"machine", "add", c.name, b_.url()}, token);
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "Connecting to " + b_.url() + "…\n" + c.said + "\n");
    EXPECT_EQ(nolm({"machine", "ls"}).out, c.listed + "  " + b_.url() + "  connected\n");
  }
}

}  // namespace
}  // namespace nolm::testing
