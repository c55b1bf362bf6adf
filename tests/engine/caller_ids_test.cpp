// Session ids chosen by the caller: any one file-name component names a
// session, one shaped like an option reaches the agent's command line only
// joined to its own option, and an id already in use (an index entry, or a
// log without one) is refused, also when two callers ask for the same new
// id at once.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/fork.h"
#include "engine/send_message.h"
#include "fake_claude_support.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::run;

class CallerIdsTest : public testing::FakeClaudeTest {
 protected:
  CallerIdsTest() { testing::make_repo(project()); }

  fs::path project() const { return home() / "proj"; }

  SendRequest request_for(const std::string& id, bool is_new) {
    SendRequest request;
    request.harness = HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = id;
    request.prompt = "go";
    request.project_path = project().string();
    request.is_new_session = is_new;
    request.sink = &sink();
    return request;
  }

  // A Claude Code session with an entry and a one-line log, ready to fork.
  void forkable(const std::string& id) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.harness = HarnessKind::Kind::ClaudeCode;
    item.cwd = project().string();
    item.project_path = item.cwd;
    item.title = "Source";
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    ASSERT_TRUE(run(store::add_session(item)));
    write_file(log_of(id), log_line(id));
  }
  std::string log_line(const std::string& id) const {
    auto event = records::new_agent_event(
        id, HarnessKind::Kind::ClaudeCode, 0, std::nullopt, std::nullopt,
        records::AssistantText{.block = std::nullopt, .text = "from " + id});
    return records::write_agent_event(event) + "\n";
  }

  size_t entries_with(const std::string& id) {
    auto list = run(store::load_sessions());
    EXPECT_TRUE(list) << list.error();
    return list ? static_cast<size_t>(
                      std::ranges::count(*list, id, &records::SessionIndexItem::session_id))
                : 0;
  }
};

TEST_F(CallerIdsTest, IdsThatAreNotOneFileNameComponentOrAreInUseAreRefused) {
  forkable("src");
  forkable("taken");                                 // an entry and a log
  write_file(log_of("orphan"), log_line("orphan"));  // a log without an entry
  const std::string taken_log = read_file(log_of("taken"));
  const std::string orphan_log = read_file(log_of("orphan"));

  struct Case {
    std::string name;
    std::function<Result<std::string>()> attempt;  // the error, or the id made
    std::string error;
  };
  auto send = [&](std::string id, bool is_new) {
    return [this, id, is_new]() -> Result<std::string> {
      auto sent = run(send_message(request_for(id, is_new)));
      if (!sent) return std::unexpected(sent.error());
      return id;
    };
  };
  auto fork = [&](std::string from, std::string to) {
    return [from, to]() -> Result<std::string> {
      auto forked = run(fork_session(from, to, false));
      if (!forked) return std::unexpected(forked.error());
      return to;
    };
  };
  const std::vector<Case> cases = {
      {"send to a path", send("../x", false), "invalid id: ../x"},
      {"new session empty", send("", true), "invalid id: "},
      {"new session as a folder", send("..", true), "invalid id: .."},
      {"new session with a slash", send("a/b", true), "invalid id: a/b"},
      {"new session with a back slash", send("a\\b", true), "invalid id: a\\b"},
      {"new session with a colon", send("a:b", true), "invalid id: a:b"},
      {"new session with a NUL", send(std::string("a\0b", 3), true),
       "invalid id: " + std::string("a\0b", 3)},
      {"new session onto an entry", send("taken", true), "a session taken already exists"},
      {"new session onto a log", send("orphan", true), "a session orphan already exists"},
      {"fork from a path", fork("../src", "f1"), "invalid id: ../src"},
      {"fork to a path", fork("src", "a/r"), "invalid id: a/r"},
      {"fork onto an entry", fork("src", "taken"), "a session taken already exists"},
      {"fork onto a log", fork("src", "orphan"), "a session orphan already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.attempt();
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home() / "report.json")) << "no agent was started";
  EXPECT_EQ(read_file(log_of("taken")), taken_log);
  EXPECT_EQ(read_file(log_of("orphan")), orphan_log);
  EXPECT_EQ(entries_with("taken"), 1u);
  EXPECT_EQ(entries_with("orphan"), 0u);
  for (const auto& entry : fs::directory_iterator(home() / "sessions"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  EXPECT_FALSE(fs::exists(home() / "x.jsonl"));
  EXPECT_FALSE(fs::exists(home() / "sessions" / "a"));

  // The ordinary cases still go.
  ASSERT_TRUE(run(fork_session("src", "f2", false)));
  ASSERT_TRUE(run(send_message(request_for("n1", true))));
}

// An id of any other text is a session: its log is named by it, and one
// shaped like an option goes to Claude Code only joined to "--session-id=".
TEST_F(CallerIdsTest, AnyOneFileNameComponentNamesANewSession) {
  forkable("src");
  const std::vector<std::string> ids = {"-x", "--dangerously-skip-permissions", "a b", ".dot",
                                        std::string(129, 'k')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    fs::remove(home() / "report.json");
    auto sent = run(send_message(request_for(id, true)));
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_TRUE(fs::is_regular_file(log_of(id)));
    nlohmann::json report;
    ASSERT_TRUE(eventually([&] {
      report = nlohmann::json::parse(read_file(home() / "report.json"), nullptr, false);
      return report.is_object();
    }));
    const auto& argv = report["argv"];
    EXPECT_NE(std::ranges::find(argv, nlohmann::json("--session-id=" + id)), argv.end()) << argv;
    EXPECT_EQ(std::ranges::find(argv, nlohmann::json(id)), argv.end()) << argv;
    EXPECT_EQ(entries_with(id), 1u);
  }
  auto forked = run(fork_session("src", "-r", false));
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_TRUE(fs::is_regular_file(log_of("-r")));
}

// Two callers, one new id, at the same moment: exactly one gets it.
TEST_F(CallerIdsTest, OfTwoCallersAskingForOneNewIdAtOnceExactlyOneGetsIt) {
  forkable("a");
  forkable("b");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string fork_id = "fork" + std::to_string(round);
    std::vector<Result<ForkResult>> forks(2);
    {
      std::jthread first([&] { forks[0] = run(fork_session("a", fork_id, false)); });
      std::jthread second([&] { forks[1] = run(fork_session("b", fork_id, false)); });
    }
    ASSERT_NE(forks[0].has_value(), forks[1].has_value());
    const auto& lost = forks[0] ? forks[1] : forks[0];
    EXPECT_EQ(lost.error(), "a session " + fork_id + " already exists");
    EXPECT_EQ(entries_with(fork_id), 1u);
    // The log is the winner's copy, whole.
    const std::string winner = forks[0] ? "a" : "b";
    EXPECT_NE(read_file(log_of(fork_id)).find("from " + winner), std::string::npos);
    EXPECT_EQ(read_file(log_of(fork_id)).find(winner == "a" ? "from b" : "from a"),
              std::string::npos);
  }

  const std::string new_id = "new1";
  std::vector<SendAnswer<SendOutcome>> sends(2);
  {
    std::jthread first([&] { sends[0] = run(send_message(request_for(new_id, true))); });
    std::jthread second([&] { sends[1] = run(send_message(request_for(new_id, true))); });
  }
  ASSERT_NE(sends[0].has_value(), sends[1].has_value());
  const auto& lost = sends[0] ? sends[1] : sends[0];
  EXPECT_EQ(lost.error().text, "a session " + new_id + " already exists");
  EXPECT_EQ(entries_with(new_id), 1u);
}

}  // namespace
}  // namespace nolm::engine
