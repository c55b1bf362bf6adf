// The link against the real server with the project's fake agents: a Claude
// Code session's creation, status and title, and a grok permission card
// that arrives, is answered through the link and goes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devaze/qt/posted.h"
#include "server/link_qt.h"
#include "support/eventually.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using Value = nolm::json::Value;

// Whether the wait succeeded is not checked here, since an empty peek tells the same. A call
// without an answer after 120 seconds becomes a TimedOut answer with its own error text.
AppAnswer answer_of(const std::shared_ptr<PendingAnswer>& slot) {
  nolm::testing::eventually([&] { return slot->settled(); }, 120s);
  auto outcome = slot->peek();
  return outcome ? resolve_wait(WaitEnd::Settled, *outcome) : resolve_wait(WaitEnd::TimedOut, {});
}

// send_msg's arguments for a new task, in the overlay's order.
Value new_task(const std::string& id, const std::string& harness, const std::string& model,
               const std::string& cwd, const std::string& prompt) {
  // The caller picks the session id, which lets the test recognise the later events of that
  // session. The task starts in "cwd" itself: no branch, no worktree.
  return object({{"sessionId", Value::string(id)},
                 {"prompt", Value::string(prompt)},
                 {"attachmentPaths", Value::array()},
                 {"harness", Value::string(harness)},
                 {"model", Value::string(model)},
                 {"effort", Value::null()},
                 {"permissionMode", Value::string("manual")},
                 {"fast", Value::boolean(false)},
                 {"cwd", Value::string(cwd)},
                 {"branch", Value::null()},
                 {"useWorktree", Value::boolean(false)},
                 {"worktreeName", Value::null()},
                 {"baseRef", Value::null()},
                 {"isNewSession", Value::boolean(true)},
                 {"device", Value::string("devaze")},
                 {"sentAt", Value::string("2026-12-28T10:00:00.000Z")}});
}

TEST(DevazeAgents, SessionsAndAPermissionCardArriveAsEvents) {
  TempDir scratch;
  const fs::path data = scratch / "data";
  const fs::path repo = scratch / "repo";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(repo);
  nolm::testing::write_file(repo / "notes.txt", "first line\n");
  // The project needs a real repository with one commit. The name and address are given on the
  // command line, so the commit does not depend on a git configuration on this machine.
  nolm::testing::run_text("git -C " + repo.string() + " init -q -b main && git -C " +
                          repo.string() + " add notes.txt && git -C " + repo.string() +
                          " -c user.name=t -c user.email=t@example.com commit -q -m first");
  fs::create_directories(scratch / "grok-home");
  const fs::path script = scratch / "grok-script.json";
  // The script is a single turn of two steps. The first asks for permission with one option, "ok",
  // and carries the write of "made.txt". The second ends the turn. The file appearing at the end
  // of the test shows that the turn went past the question.
  nolm::testing::write_file(
      script,
      nlohmann::json(
          {{"turns",
            {{{{"permission",
                {{"toolCall", {{"toolCallId", "call-w"}, {"rawInput", {{"path", "made.txt"}}}}},
                 {"options",
                  {{{"optionId", "ok"}, {"name", "Allow once"}, {"kind", "allow_once"}}}}}},
               {"write", {{"path", "made.txt"}, {"text", "granted"}}}},
              {{"end", {{"stopReason", "end_turn"}}}}}}}})
          .dump());
  // The fakes, and no agent of this machine's.
  auto env = nolm::testing::no_agents_env(scratch / "no-agents", scratch.path(),
                                          std::string(NOLM_SOURCE_DIR) +
                                              "/tests/peers/fake_claude:" + NOLM_SOURCE_DIR +
                                              "/tests/peers/fake-agents");
  env.insert({{"NOLM_HOME", data.string()},
              {"HOME", scratch.path().string()},
              {"FAKE_CLAUDE_STARTS", (scratch / "claude-starts").string()},
              {"GROK_HOME", (scratch / "grok-home").string()},
              {"FAKE_GROK_SCRIPT", script.string()},
              {"FAKE_GROK_LOG", (scratch / "grok.log").string()}});
  Program server =
      nolm::testing::start_program("nolm-serve", {}, environment_with(env), scratch / "serve.err");
  // The server has to listen before the link starts, or the link's first attempt could find
  // nothing to connect to.
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  // The server got this folder through its environment. The link runs in the test's own process
  // and is given no path, so the variable must be set here too.
  ScopedEnv home("NOLM_HOME", data.c_str());
  // Declared before the link so that it is destroyed after it, as the link's callback pushes into
  // it by reference.
  Posted posted;
  auto link =
      std::make_unique<LinkThread>([&](AppEvent e) { posted.push(std::move(e)); }, Timings{});
  ASSERT_TRUE(posted.wait<app::Sessions>()) << server.stderr_text();
  // The session's folder is compared as text further down. Resolving links here avoids a mismatch
  // when the temporary folder is reached through a symbolic link.
  const std::string cwd = fs::canonical(repo).string();

  // The answer to the call and the events about the session arrive separately. The answer only
  // says that the message was accepted, so the events are waited for on their own.
  auto sent = answer_of(call_app_command(
      link->handle(), "send_msg", new_task("s-claude", "claude_code", "sonnet", cwd, "hello")));
  ASSERT_TRUE(sent.ok) << sent.error << "\n" << server.stderr_text();
  // The condition picks out the session by its id, so a change to some other session does not end
  // the wait.
  auto created = posted.wait_until<app::SessionChanged>(
      [](const app::SessionChanged& e) { return e.session.sessionId == "s-claude"; });
  ASSERT_TRUE(created) << server.stderr_text();
  EXPECT_EQ(created->session.cwd, cwd);
  EXPECT_EQ(created->session.harness, "claude_code");
  EXPECT_TRUE(posted.wait_until<app::StatusChanged>(
      [](const app::StatusChanged& e) { return e.session_id == "s-claude"; }));
  // The fake makes no title of its own: the user's rename brings one.
  auto renamed = answer_of(call_app_command(
      link->handle(), "rename_session",
      object({{"sessionId", Value::string("s-claude")}, {"title", Value::string("Named")}})));
  EXPECT_TRUE(renamed.ok) << renamed.error;
  // The rename has to come back as an event carrying the new title, in addition to the answer of
  // the call.
  EXPECT_TRUE(posted.wait_until<app::TitleChanged>([](const app::TitleChanged& e) {
    return e.session_id == "s-claude" && e.title == "Named";
  })) << server.stderr_text();

  sent = answer_of(call_app_command(link->handle(), "send_msg",
                                    new_task("s-grok", "grok", "grok-fake", cwd, "make the file")));
  ASSERT_TRUE(sent.ok) << sent.error << "\n" << server.stderr_text();
  // The fake's question arrives without a request from this side, so the card is waited for by the
  // session it belongs to.
  auto card = posted.wait_until<app::AskPosted>(
      [](const app::AskPosted& e) { return e.entry.session_id == "s-grok"; });
  ASSERT_TRUE(card) << server.stderr_text();
  // The kind is asserted first because std::get throws when the entry holds another kind of ask.
  ASSERT_TRUE(card->entry.is_permission());
  const auto& permission = std::get<Permission>(card->entry.ask);
  ASSERT_FALSE(permission.options.empty());
  EXPECT_EQ(permission.options[0].label, "Allow once");
  // The same id is needed three times: to compare with what a second link sees, to answer the card
  // and to recognise that it was settled.
  const std::string request = card->entry.request_id;
  // A link that comes now finds it in the live state it is admitted with.
  {
    // The second link has its own event store, so the card can only have come to it through its
    // own connection. The block ends that link before the answer is sent.
    Posted later;
    auto second =
        std::make_unique<LinkThread>([&](AppEvent e) { later.push(std::move(e)); }, Timings{});
    auto live = later.wait<app::LiveState>();
    ASSERT_TRUE(live) << server.stderr_text();
    // Exactly one ask is open at this point, and it must be the one the first link was told about.
    ASSERT_EQ(live->asks.size(), 1u);
    EXPECT_EQ(live->asks[0].request_id, request);
    EXPECT_EQ(live->asks[0].session_id, "s-grok");
  }

  // The reply carries the option's id taken from the card, not its label "Allow once".
  auto answered =
      answer_of(call_app_command(link->handle(), "respond_permission",
                                 object({{"sessionId", Value::string("s-grok")},
                                         {"requestId", Value::string(request)},
                                         {"optionId", Value::string(permission.options[0].id)}})));
  EXPECT_TRUE(answered.ok) << answered.error;
  // Being answered is not enough: the link must also report the card as settled, under the same
  // request id.
  EXPECT_TRUE(posted.wait_until<app::AskSettled>([&](const app::AskSettled& e) {
    return e.request_id == request;
  })) << server.stderr_text();
  // The agent writes the file after it reads the answer, not before the
  // card is settled.
  EXPECT_TRUE(nolm::testing::eventually([&] { return fs::exists(repo / "made.txt"); }));
}

}  // namespace
}  // namespace nolm::devaze
