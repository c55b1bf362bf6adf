// The probe and the model list against the real Codex, and the built-in
// rows when codex is missing, hangs or dies.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include "codex/codex_peer.h"
#include "harness/codex/models.h"
#include "harness/codex/probe.h"
#include "runtime/own_children.h"
#include "support/eventually.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Blocks the calling thread on the process-wide runtime until the coroutine ends and returns its
// result, so the calls in a test run strictly one after another.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// Reduces a list to its ids in their order, so two lists compare equal when the same models stand
// in the same order, whatever their labels or efforts.
std::vector<std::string> ids(const std::vector<ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// The model list is kept for the process, so it is cleared on both sides of each test; otherwise a
// list fetched by one test would answer the next without codex being asked.
class RealProbeTest : public ::testing::Test {
 protected:
  RealProbeTest() : peer_(dir_.path(), json::array()) { clear_codex_models_cache(); }
  ~RealProbeTest() override { clear_codex_models_cache(); }
  // Declared before peer_, whose constructor takes this folder's path; the reverse order of
  // destruction also keeps the folder until peer_ is gone.
  nolm::testing::TempDir dir_;
  testing::CodexPeer peer_;
};

TEST_F(RealProbeTest, ModelListAndSkillsFromTheRealProgram) {
  // Asks directly first, because codex_models() hides a failure behind the built-in rows while
  // ask_codex returns the error.
  auto answer = run(ask_codex({{"includeHidden", false}}, "model/list"));
  ASSERT_TRUE(answer) << answer.error();
  auto page = nolm::json::from_json<ModelList>(*answer);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_FALSE(page->data.empty());
  auto models = run(codex_models());
  ASSERT_FALSE(models.empty());
  EXPECT_NE(ids(models), ids(harness::codex_builtin_models())) << "Codex's own catalogue";
  size_t primary = 0;
  for (const auto& m : models) {
    // A bool adds 0 or 1, so this counts the models not marked secondary.
    primary += !m.secondary;
    EXPECT_FALSE(m.efforts.empty()) << m.id;
    EXPECT_FALSE(m.label.empty());
  }
  EXPECT_LE(primary, 3u);
  // Kept for the process: with codex gone, the same list.
  peer_.write_config("not a config");
  {
    // With no usable PATH and the remembered lookups dropped, codex cannot be started again, so an
    // equal list can only be the kept one.
    nolm::testing::ScopedEnv no_codex("PATH", "/nonexistent");
    harness::reset_lookups_for_tests();
    EXPECT_EQ(ids(run(codex_models())), ids(models));
  }
  // Runs after the block has put PATH back, so a later test looks codex up afresh instead of
  // meeting a lookup made without it.
  harness::reset_lookups_for_tests();
}

TEST_F(RealProbeTest, SkillsOfAFolderBecomeSlashCommands) {
  auto skill = peer_.codex_home() / "skills/greeter";
  fs::create_directories(skill);
  nolm::testing::write_file(skill / "SKILL.md",
                            "---\nname: greeter\ndescription: Greets people. Use it kindly.\n---\n"
                            "Say hi.\n");
  auto answer = run(ask_codex(json::object(), "skills/list", peer_.work()));
  ASSERT_TRUE(answer) << answer.error();
  bool found = false;
  // An answer that does not read gives an empty list here, so it shows up as the skill not being
  // found, and the raw answer is printed.
  for (const auto& s : codex_enabled_skills(*answer)) found |= s.name == "greeter";
  EXPECT_TRUE(found) << answer->dump();
}

// The living processes below this one, read from /proc.
size_t living_descendants() {
  // Both maps are filled before anything is counted, since /proc may list a child before its
  // parent.
  std::map<int, int> parent_of;
  std::map<int, char> state_of;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    int pid = 0;
    const std::string name = dir.path().filename().string();
    // Entries such as "self" do not start with a digit and are not processes.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string text = nolm::testing::read_file(dir.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to count from. In "42 (a) b) S 7" the state 'S' is two characters after it and
    // the parent 7 starts four after it.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    state_of[pid] = text[close + 2];
    parent_of[pid] = std::atoi(text.c_str() + close + 4);
  }
  size_t count = 0;
  for (const auto& [pid, parent] : parent_of) {
    // A zombie has already ended and only waits to be reaped, so it is not living; it stays in
    // parent_of, so a walk up can still pass through it.
    if (state_of[pid] == 'Z') continue;
    // Climbs from parent to parent until this process, pid 1 or a pid absent from the snapshot.
    // With this process 100, its child 200 and grandchild 300, the walk from 300 goes 200, 100 and
    // counts once.
    for (int up = parent; up > 1; up = parent_of.contains(up) ? parent_of[up] : 0) {
      if (up == ::getpid()) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// As the server is: orphans below this process come back to it.
TEST_F(RealProbeTest, TwentyListingsLeaveNoCodexBehind) {
  // Without this an orphaned grandchild would be handed to a process further up, and
  // living_descendants() would no longer see it.
  ASSERT_TRUE(runtime::become_child_subreaper());
  // The setting belongs to the whole process; a destructor undoes it even when an ASSERT leaves
  // the test early.
  struct Unreaper {
    ~Unreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  } unreaper;
  // Children that were already there are part of the baseline and are not held against the
  // listings.
  const size_t before = living_descendants();
  for (int i = 0; i < 20; ++i) {
    clear_codex_models_cache();
    auto answer = run(ask_codex({{"includeHidden", false}}, "model/list"));
    ASSERT_TRUE(answer) << answer.error();
  }
  // The killed processes end a moment after the answers.
  size_t now = 0;
  // Each poll reaps the orphans that have ended and then counts again; the last count stays in
  // `now` for the check below.
  nolm::testing::eventually(
      [&] {
        runtime::reap_adopted_children();
        return (now = living_descendants()) <= before;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(now, before);
  runtime::reap_adopted_children();
}

// A program named codex that passes the lookup and then does `behaviour`.
void fake_codex(const fs::path& dir, const std::string& behaviour) {
  fs::create_directories(dir);
  // The --help branch exits before `behaviour` is reached, so a script that hangs or dies still
  // gets through the lookup.
  nolm::testing::write_file(dir / "codex",
                            "#!/bin/sh\n"
                            "if [ \"$1\" = --help ]; then echo app-server; exit 0; fi\n" +
                                behaviour + "\n");
  fs::permissions(dir / "codex", fs::perms::owner_all);
}

TEST(CodexProbeFallback, MissingHangingAndDeadCodex) {
  nolm::testing::TempDir dir;
  // Its path() follows the fake's folder in each PATH below, so the fake is the first codex found.
  nolm::testing::NoAgentsInstalled none;
  clear_codex_models_cache();
  {
    harness::reset_lookups_for_tests();
    auto missing = run(ask_codex(json::object(), "model/list"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("couldn't start codex to ask it model/list"))
        << missing.error();
    EXPECT_EQ(ids(run(codex_models())), ids(harness::codex_builtin_models()));
  }
  // The end of codex's output fails nothing: the request waits out the
  // probe's limit (1 s here), whether codex exited or only closed its output.
  fake_codex(dir.path() / "dead", "exit 3");
  // Closes standard output, then replaces the shell with sleep, so the process lives on but can
  // never answer.
  fake_codex(dir.path() / "mute", "exec 1>&-; exec sleep 60");
  for (const char* name : {"dead", "mute"}) {
    const std::string bin_path = (dir.path() / name).string() + ":" + none.path();
    nolm::testing::ScopedEnv path("PATH", bin_path.c_str());
    harness::reset_lookups_for_tests();
    auto began = std::chrono::steady_clock::now();
    auto ended =
        run(ask_codex(json::object(), "model/list", std::nullopt, std::chrono::seconds(1)));
    ASSERT_FALSE(ended) << name;
    if (std::string_view(name) == "mute") {
      EXPECT_EQ(ended.error(), "timed out asking codex model/list");
      // The lower bound shows that closed output did not cut the wait short; 900 ms leaves some
      // slack under the 1 s limit.
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
    } else {
      // A codex that exits at once may have closed its input before the
      // request is written.
      const std::set<std::string> texts = {"timed out asking codex model/list",
                                           "the agent's input pipe is closed"};
      EXPECT_TRUE(texts.contains(ended.error())) << ended.error();
    }
  }
  // Unlike "mute", this one keeps its output open and simply says nothing.
  fake_codex(dir.path() / "hung", "exec sleep 60");
  {
    const std::string hung_path = (dir.path() / "hung").string() + ":" + none.path();
    nolm::testing::ScopedEnv path("PATH", hung_path.c_str());
    harness::reset_lookups_for_tests();
    auto hung = run(ask_codex(json::object(), "model/list", std::nullopt, std::chrono::seconds(1)));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "timed out asking codex model/list");
    // The list's own 15 seconds.
    auto began = std::chrono::steady_clock::now();
    // The missing codex above already led to the built-in rows, yet codex is asked again here and
    // the full wait is spent, so rows used as a fallback are not kept.
    EXPECT_EQ(ids(run(codex_models())), ids(harness::codex_builtin_models()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(14));
  }
  harness::reset_lookups_for_tests();
  clear_codex_models_cache();
}

// A codex that answers every "model/list" with one row of its own and, while
// FAKE_CODEX_PAGES allows, a cursor to the next page; each request's params
// are noted, one line each.
TEST(CodexModelPages, PagesAreFollowedByTheirCursorsUpToTen) {
  nolm::testing::TempDir dir;
  nolm::testing::NoAgentsInstalled none;
  const fs::path notes = dir.path() / "notes";
  // The script sits inside the shell's single quotes and so cannot contain one itself. Other
  // requests with an id get an empty result, so none is left waiting, and each answer is flushed
  // because output to a pipe is otherwise buffered.
  fake_codex(dir.path(), R"(exec python3 -c '
import json, os, sys
pages = int(os.environ["FAKE_CODEX_PAGES"])
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    result = {}
    if message["method"] == "model/list":
        with open(os.environ["FAKE_CODEX_NOTES"], "a") as f:
            f.write(json.dumps(message["params"], sort_keys=True) + "\n")
        page = int(message["params"].get("cursor", "p0")[1:])
        result = {"data": [{"id": "new-%d" % page, "displayName": "New %d" % page}]}
        if page + 1 < pages:
            result["nextCursor"] = "p%d" % (page + 1)
    print(json.dumps({"id": message["id"], "result": result}), flush=True)
')");
  const std::string path = dir.path().string() + ":" + none.path();
  nolm::testing::ScopedEnv path_env("PATH", path.c_str());
  nolm::testing::ScopedEnv notes_env("FAKE_CODEX_NOTES", notes.c_str());
  harness::reset_lookups_for_tests();
  struct Case {
    const char* pages;
    size_t asked;
  };
  // With 2 pages, page 0 hands out "p1" and page 1 no cursor, so the rows end at new-1. With 100
  // there is a cursor after every page asked for, and the limit of ten ends the list at new-9.
  for (auto c : {Case{"2", 2}, Case{"100", 10}}) {
    SCOPED_TRACE(c.pages);
    // Without this the second case would be given the two rows kept from the first.
    clear_codex_models_cache();
    // The fake appends to this file, so the lines of the previous case must go before requests are
    // counted.
    fs::remove(notes);
    nolm::testing::ScopedEnv pages("FAKE_CODEX_PAGES", c.pages);
    auto models = run(codex_models());
    ASSERT_EQ(models.size(), c.asked);
    EXPECT_EQ(models.back().id, "new-" + std::to_string(c.asked - 1));
    std::vector<std::string> asked;
    std::istringstream lines(nolm::testing::read_file(notes));
    for (std::string line; std::getline(lines, line);) asked.push_back(line);
    ASSERT_EQ(asked.size(), c.asked);
    // The first request has no cursor member at all, not a null one; sorted keys make the lines
    // comparable as text.
    EXPECT_EQ(asked[0], R"({"includeHidden": false})");
    EXPECT_EQ(asked[1], R"({"cursor": "p1", "includeHidden": false})");
  }
  harness::reset_lookups_for_tests();
  clear_codex_models_cache();
}

}  // namespace
}  // namespace nolm::codex
