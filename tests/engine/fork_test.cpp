/*
 * Forks sessions in a temporary home and compares what the fork holds with its source. The fixture
 * writes index entries and raw log lines by hand, fork_session turns them into a second entry, log
 * and set of attachments, and the tests read those back from disk and from the store. Refusals are
 * checked by their exact text and by what they leave behind. Two plain tests cover the fork's
 * title and the reading of fx's answer to a copy request.
 */
#include "engine/fork.h"
#include "git/session_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_support.h"
#include "runtime/child_process.h"
#include "store/data_dir.h"
#include "store/forks.h"
#include "store/session_queries.h"
#include "store/unfinished.h"

namespace nolm::engine {
namespace {

using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::EngineTest;
using testing::run;

class ForkTest : public EngineTest {
 protected:
  // Adds an index entry but no log and no project folder, so a test that needs either has to make
  // it. Without a thread the entry has no conversation id of the agent's own.
  void add(const std::string& id, const std::string& harness,
           std::optional<std::string> thread = std::nullopt) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.harness = records::HarnessKind::from_id(harness);
    item.cwd = (home() / "proj").string();
    item.project_path = item.cwd;
    item.title = "Fix the build";
    item.model = "m-1";
    item.thread_id = std::move(thread);
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    // A key outside the known fields; the fork is expected not to take it over, so its own extra
    // must come out empty.
    item.extra = {{"futureKey", 1}};
    ASSERT_TRUE(run(store::add_session(item)));
  }
  // One event as it stands in a log, without the newline, which the caller adds. The id follows
  // from the number, so seq 0 is "e-0". The harness is claude_code whatever the session's entry
  // says.
  std::string line(const std::string& id, uint64_t seq, const nlohmann::json& payload) {
    nlohmann::json e = {{"id", "e-" + std::to_string(seq)},
                        {"sessionId", id},
                        {"harness", "claude_code"},
                        {"seq", seq},
                        {"ts", "2026-01-02T03:04:05.678Z"},
                        {"turnId", "t1"},
                        {"subagent", nullptr},
                        {"payload", payload}};
    return e.dump();
  }
};

TEST(ForkTitle, OneEndingAndSixtyCharacters) {
  using git::fork_title;
  EXPECT_EQ(fork_title("Fix it"), "Fix it (fork)");
  EXPECT_EQ(fork_title("Fix it (fork)"), "Fix it (fork)");
  // 70 characters in all. The limit is 60, of which the ellipsis and " (fork)" take 8, leaving 52;
  // the blank at the cut is dropped too, so 51 letters stay and the title has 59 characters.
  std::string seventy(51, 'a');
  seventy += " ";  // the 52nd character, a blank, goes
  seventy += std::string(18, 'b');
  auto title = fork_title(seventy);
  EXPECT_EQ(title, std::string(51, 'a') + "\u2026 (fork)");
  // The limit counts characters, not bytes: 70 of these are 140 bytes, and 52 of them, 104 bytes,
  // are kept whole. Cutting by bytes would keep fewer, or split one in half.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\u00e9";  // two bytes each
  std::string want;
  for (int i = 0; i < 52; ++i) want += "\u00e9";
  EXPECT_EQ(fork_title(wide), want + "\u2026 (fork)");
}

TEST(FxCopyId, Answers) {
  EXPECT_EQ(read_fx_copy_id(R"({"status":"recovered","recovered_id":"fx-2"})"), "fx-2");
  // Not JSON: the parse error is the cause; JSON of another shape has no status.
  EXPECT_TRUE(
      read_fx_copy_id("nope").error().starts_with("fx answered the fork with something else: "));
  EXPECT_EQ(read_fx_copy_id("[1]").error(), "fx could not copy this conversation (no status)");
  EXPECT_EQ(read_fx_copy_id(R"({"error":"gone"})").error(),
            "fx could not copy this conversation: gone");
  // An empty id counts as no id even when the status says recovered, and that status is then the
  // reason given.
  EXPECT_EQ(read_fx_copy_id(R"({"status":"recovered","recovered_id":""})").error(),
            "fx could not copy this conversation (recovered)");
  EXPECT_EQ(read_fx_copy_id(R"({})").error(), "fx could not copy this conversation (no status)");
}

// The fork's log holds the events read from the source, and a line that
// does not read is left behind in the source.
TEST_F(ForkTest, CopiesTheEventsReadWithUnknownOnesAsUnrecognized) {
  add("src", "claude_code");
  const auto attach = home() / "attachments";
  std::filesystem::create_directories(attach / "src" / "sub");
  // The file lies in a subfolder, so the copy has to keep the path below the session's attachment
  // folder and not just the file name.
  write_file(attach / "src" / "sub" / "a.png", "PNG");
  const std::string inside = (attach / "src" / "sub" / "a.png").string();
  const std::string elsewhere = "/tmp/b.png";
  std::string log;
  // One image lies in the source's own attachment folder and one outside it. The first must point
  // into the fork's folder afterwards, while the second keeps its path.
  log += line("src", 0,
              {{"type", "user_message"},
               {"text", "hi"},
               {"images", {{{"path", inside}}, {{"path", elsewhere}}}}}) +
         "\n";
  log += line("src", 1, {{"type", "from_the_future"}, {"zeta", {1, 2}}, {"alpha", "x"}}) + "\n";
  log += "{not json at all\n";
  log += line("src", 2, {{"type", "turn_started"}}) + "\n";
  write_file(log_of("src"), log);

  auto forked = run(fork_session("src", "dst", false));
  ASSERT_TRUE(forked) << forked.error();
  // Four lines were written and the broken one is skipped, which leaves three.
  EXPECT_EQ(forked->events.size(), 3u);

  std::istringstream in(read_file(log_of("dst")));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["sessionId"], "dst");
  EXPECT_EQ(first["id"], "e-0");
  EXPECT_EQ(first["turnId"], "t1");
  // The source line has no cwd; the copy carries the session's folder.
  EXPECT_EQ(first["payload"]["cwd"], (home() / "proj").string());
  EXPECT_EQ(first["payload"]["images"][0]["path"], (attach / "dst" / "sub" / "a.png").string());
  EXPECT_EQ(first["payload"]["images"][1]["path"], elsewhere);
  auto future = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(future["sessionId"], "dst");
  // An event of a kind this version does not list is copied as one.
  EXPECT_EQ(future["payload"], (nlohmann::json{{"type", "unrecognized"}}));
  // Numbers are kept as they were, not given out anew.
  EXPECT_EQ(nlohmann::json::parse(lines[2])["seq"], 2);
  // The events handed back match the written lines byte for byte, so a caller can use them without
  // reading the new log.
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], records::write_agent_event(forked->events[i])) << i;
  EXPECT_EQ(read_file(log_of("src")), log);
  EXPECT_EQ(read_file(attach / "dst" / "sub" / "a.png"), "PNG");

  const auto& item = forked->item;
  EXPECT_EQ(item.session_id, "dst");
  EXPECT_EQ(item.fork_from, "src");
  EXPECT_EQ(item.title, "Fix the build (fork)");
  EXPECT_EQ(item.cwd, (home() / "proj").string());
  EXPECT_FALSE(item.worktree_name);
  EXPECT_TRUE(item.extra.is_null() || item.extra.empty());
  EXPECT_EQ(item.created, item.modified);
  auto stored = run(store::find_session("dst"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, item);
  // Its entry saved, the fork leaves no note for the start to act on.
  EXPECT_TRUE(run(store::unfinished_notes(store::kForkNoteKind)).empty());
}

TEST_F(ForkTest, Refusals) {
  add("codex", "codex");
  add("oc", "opencode", "th-1");
  add("claude", "claude_code");
  add("other", "zzz_agent");
  write_file(log_of("oc"), line("oc", 0, {{"type", "turn_started"}}) + "\n");
  // Each row is refused with its own sentence. "claude" has an entry but no log, "codex" has
  // neither thread nor log, and "oc" has both, so it fails just for the worktree or for an id
  // already taken.
  struct Case {
    const char* source;
    const char* fork;
    bool worktree;
    const char* error;
  } cases[] = {
      {"missing", "f1", false, "unknown session missing"},
      {"other", "f1", false, "zzz_agent sessions cannot be forked yet"},
      {"codex", "f1", false, "this Codex session has no conversation to fork yet"},
      {"oc", "f1", true,
       "OpenCode keeps a session in the folder it started in, so a fork can't move to a new "
       "worktree. Fork it in place instead."},
      {"claude", "f1", false, "this session has no conversation to fork yet"},
      {"oc", "claude", false, "a session claude already exists"},
  };
  for (const auto& c : cases) {
    auto r = run(fork_session(c.source, c.fork, c.worktree));
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error(), c.error);
  }
  // The id names files, so one with a path in it, or an empty one, is refused. The file that
  // "../x" would reach one folder up must not appear.
  for (const char* bad : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(run(fork_session("oc", bad, false))) << bad;
    EXPECT_FALSE(std::filesystem::exists(home() / "x.jsonl"));
  }
  // A pi fork continues pi's own session file: without it there is no fork.
  add("pi", "pi");
  write_file(log_of("pi"), line("pi", 0, {{"type", "turn_started"}}) + "\n");
  auto lost = run(fork_session("pi", "pi2", false));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "could not copy " + (home() / "pi-sessions" / "pi.jsonl").string() +
                              ": No such file or directory");
  // The failed copy leaves no log under the new id, which would otherwise look like a session.
  EXPECT_FALSE(std::filesystem::exists(log_of("pi2")));
  // An in-place OpenCode fork shares the folder and the conversation.
  auto ok = run(fork_session("oc", "oc2", false));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->item.thread_id, "th-1");
  EXPECT_EQ(ok->item.cwd, (home() / "proj").string());
  // A refused fork leaves no note behind either.
  EXPECT_TRUE(run(store::unfinished_notes(store::kForkNoteKind)).empty());
}

TEST_F(ForkTest, IntoNewWorktreeReservesName) {
  const auto proj = home() / "proj";
  std::filesystem::create_directories(proj);
  // A repository without a commit is enough, since the fork reserves a name and makes no tree yet.
  ASSERT_TRUE(
      runtime::run_capture({"git", "init", "-q", proj.string()}, runtime::Environment::current()));
  add("src", "pi");
  write_file(log_of("src"), line("src", 0, {{"type", "turn_started"}}) + "\n");
  auto pi_dir = home() / "pi-sessions";
  std::filesystem::create_directories(pi_dir);
  write_file(pi_dir / "src.jsonl", "pi conversation\n");
  auto r = run(fork_session("src", "dst", true));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->item.worktree_name);
  const auto& name = *r->item.worktree_name;
  // The one reserved name gives both the branch and the folder, so the two must stay in step.
  EXPECT_EQ(r->item.branch, "worktree-" + name);
  EXPECT_EQ(r->item.cwd, (proj / ".claude" / "worktrees" / name).string());
  EXPECT_FALSE(std::filesystem::exists(r->item.cwd));  // made by the first start
  // pi's conversation file is named after the session, so the fork needs a copy under its own id;
  // no thread id is set for it.
  EXPECT_EQ(read_file(pi_dir / "dst.jsonl"), "pi conversation\n");
  EXPECT_FALSE(r->item.thread_id);
}

TEST_F(ForkTest, GrokNeedsItsOwnRecordOfTheConversation) {
  nolm::testing::ScopedEnv grok_home("GROK_HOME", (home() / "grok").c_str());
  add("g", "grok");
  write_file(log_of("g"), line("g", 0, {{"type", "turn_started"}}) + "\n");
  // No store at all: the lookup fails, which does not stop the fork.
  ASSERT_TRUE(run(fork_session("g", "g1", false)));

  // Now there is a store, but the one directory in it holds nothing for "g". That is a definite
  // answer, unlike the failed lookup above, and it refuses the fork.
  std::filesystem::create_directories(home() / "grok" / "sessions" / "-proj-a");
  auto refused = run(fork_session("g", "g2", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "grok has no record of this conversation — it files one under the directory it ran "
            "in, and that directory is gone");
  // The record is found under a directory that does not match the session's own folder, so the
  // search goes by session id across the directories.
  std::filesystem::create_directories(home() / "grok" / "sessions" / "-proj-b" / "g");
  EXPECT_TRUE(run(fork_session("g", "g3", false)));
}

}  // namespace
}  // namespace nolm::engine
