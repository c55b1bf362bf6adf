/*
 * Runs the program lookups against a temporary home folder, a PATH, a login profile and a clock
 * that the test controls, then checks which file wins, what is kept and how often the stored PATH
 * is read. Tests write small scripts into folders, drive the lookup coroutines on the fixture's
 * runtime and compare the paths. The order of steps inside a test carries the meaning: a program
 * created or removed between two lookups shows whether the second was answered from memory or from
 * the disk.
 */
#include "harness/binpath.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <latch>
#include <thread>

#include "harness/agent_lookup.h"
#include "harness/lookup_fixture.h"
#include "harness/tool_command.h"
#include "platform/child_path.h"
#include "runtime/support.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::write_file;
using runtime::testing::eventually;
using testing::LookupTest;

using BinpathTest = LookupTest;

TEST_F(BinpathTest, ACandidateIsTheBareNameAsAnExecutableFile) {
  fs::path dir = home() / "d";
  write_program(dir / "claude", "echo hi");
  write_file(dir / "plain", "not executable");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "claude", dir / "linked");
  // With claude.exe beside it in the same folder, the bare name must still give claude itself.
  write_program(dir / "claude.exe", "echo no");

  EXPECT_EQ(candidate_in(dir, "claude"), dir / "claude");
  // The answer is the path of the link, not that of the file it points to.
  EXPECT_EQ(candidate_in(dir, "linked"), dir / "linked") << "links are followed";
  EXPECT_EQ(candidate_in(dir, "plain"), std::nullopt);
  EXPECT_EQ(candidate_in(dir, "folder"), std::nullopt);
  EXPECT_EQ(candidate_in(dir, "missing"), std::nullopt);
}

TEST_F(BinpathTest, AFoundProgramIsKeptAndAMissIsSearchedAgainAfterTenSeconds) {
  add_to_stored_path(home() / "stored");
  fs::path claude = write_program(path_dir() / "claude", "echo 1.0.0");
  EXPECT_EQ(rt_.block_on(find_claude()), claude);
  fs::remove(claude);
  EXPECT_EQ(rt_.block_on(find_claude()), claude) << "answered from the cache";

  // A miss gives back the bare name rather than an empty path, so the caller still has something
  // to run.
  EXPECT_EQ(rt_.block_on(find_pi()), fs::path("pi"));
  size_t reads = stored_path_reads();
  // Both programs together cost a single read of the stored PATH; this count is the baseline for
  // the checks below.
  EXPECT_EQ(reads, 1u);
  // Written only after the miss was kept: from here on the disk has the answer and only the age of
  // the miss hides it.
  fs::path pi = write_program(home() / "stored" / "pi", "echo 0.73.1");
  advance(9s);
  EXPECT_EQ(rt_.block_on(find_pi()), fs::path("pi")) << "a miss stands for 10 seconds";
  EXPECT_EQ(stored_path_reads(), reads);
  // 9 s and 1 s make exactly 10 s, and at that age the miss no longer counts, so the limit itself
  // belongs to the stale side.
  advance(1s);
  EXPECT_EQ(rt_.block_on(find_pi()), pi) << "the stale miss re-reads the stored PATH";
  EXPECT_EQ(stored_path_reads(), reads + 1);
}

TEST_F(BinpathTest, ForgettingAnAgentFindsAProgramInstalledMeanwhile) {
  add_to_stored_path(home() / "later");
  EXPECT_FALSE(rt_.block_on(harness_installed(HarnessKind::Kind::Grok)));
  fs::path grok = write_program(home() / "later" / "grok", "exit 0");
  // The program exists now, but the clock has not moved since the first answer, so the kept miss
  // still speaks. Only the forget below makes the next call search again.
  EXPECT_FALSE(rt_.block_on(harness_installed(HarnessKind::Kind::Grok)));
  rt_.block_on(forget_agent(HarnessKind::Kind::Grok));
  EXPECT_EQ(rt_.block_on(resolve_agent(HarnessKind::Kind::Grok)), grok);
}

TEST_F(BinpathTest, SearchOrderIsPathThenToolFoldersThenVersionManagersThenStoredPath) {
  add_to_stored_path(home() / "stored");
  fs::path nvm = home() / ".nvm/versions/node";
  // Byte order, greatest first: v20.9.0 wins over v20.10.0.
  write_program(nvm / "v20.10.0/bin/fx", "exit 0");
  // Both names start with "v20."; after that '9' is a greater byte than '1', so the folder wins
  // although 9 is the smaller number.
  fs::path nine = write_program(nvm / "v20.9.0/bin/fx", "exit 0");
  write_program(home() / "stored/fx", "exit 0");
  EXPECT_EQ(extra_tool_dirs("fx"), nine);
  EXPECT_EQ(rt_.block_on(locate_program("fx")), nine);

  // Each write from here adds a copy in a place searched earlier and leaves the others where they
  // are. That locate_program changes its answer at once, with no forget between, shows that it
  // searches anew on each call.
  fs::path local = write_program(home() / ".local/bin/fx", "exit 0");
  EXPECT_EQ(rt_.block_on(locate_program("fx")), local) << "known tool folders come first";
  fs::path on_path = write_program(path_dir() / "fx", "exit 0");
  EXPECT_EQ(rt_.block_on(locate_program("fx")), on_path);

  // Only the stored PATH holds it.
  fs::path stored = write_program(home() / "stored/only-stored", "exit 0");
  EXPECT_EQ(rt_.block_on(locate_program("only-stored")), stored);
}

TEST_F(BinpathTest, VersionManagerLayouts) {
  struct Case {
    std::string file;
  };
  // The program may sit in the version's bin folder, directly in the version's folder or in a
  // folder inside it named after the tool; the last two cases cover the forms without bin.
  const Case cases[] = {
      {".nodenv/versions/18.0.0/bin/tool"},
      {".local/share/fnm/node-versions/v22.1.0/installation/bin/tool"},
      {".asdf/installs/nodejs/20.1.0/bin/tool"},
      {".proto/tools/node/21.0.0/bin/tool"},
      {".local/share/mise/installs/node/22.0.0/bin/tool"},
      {".local/share/mise/installs/tool/1.0.0/tool"},
      {".local/share/mise/installs/other/2.0.0/tool/tool"},
  };
  // Every case uses the same program name, so what the case before left behind could answer in
  // place of the layout under test. Removing .local clears both the fnm and the mise trees.
  for (const auto& c : cases) {
    fs::remove_all(home() / ".nodenv");
    fs::remove_all(home() / ".local");
    fs::remove_all(home() / ".asdf");
    fs::remove_all(home() / ".proto");
    fs::path file = write_program(home() / c.file, "exit 0");
    EXPECT_EQ(extra_tool_dirs("tool"), file) << c.file;
  }
  // Two levels: the tool with the greatest name is searched first.
  write_program(home() / ".asdf/installs/aaa/9.0.0/bin/two", "exit 0");
  // 1.0.0 wins over 9.0.0 here because the tool folders are ordered first and versions matter only
  // inside one of them: zzz comes before aaa.
  fs::path zzz = write_program(home() / ".asdf/installs/zzz/1.0.0/bin/two", "exit 0");
  EXPECT_EQ(extra_tool_dirs("two"), zzz);
}

TEST_F(BinpathTest, ConcurrentLookupsOfAMissingProgramReadTheStoredPathOnce) {
  add_to_stored_path(home() / "nothing-here");
  constexpr int kTasks = 10;
  // Sized in advance so that each task writes to an element of its own and the vector never
  // reallocates while tasks hold a reference to it.
  std::vector<fs::path> answers(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // The completion handler counts down even when a lookup ends with an exception, so the wait
    // below cannot hang on it; that task's answer would stay empty and fail the comparison.
    asio::co_spawn(
        rt_.executor(),
        [&answers, i]() -> asio::awaitable<void> { answers[i] = co_await find_grok(); },
        [&done](std::exception_ptr) { done.count_down(); });
  }
  done.wait();
  for (const auto& a : answers) EXPECT_EQ(a, fs::path("grok"));
  // Ten lookups on four threads, one read: the searches must share its result instead of each
  // starting a login shell.
  EXPECT_EQ(stored_path_reads(), 1u);
}

TEST_F(BinpathTest, GhStaysAMissUntilForgotten) {
  // Only the test's folders are searched: the machine's own gh is not found.
  set_bare_path({});
  add_to_stored_path(home() / "stored");
  EXPECT_EQ(rt_.block_on(find_gh()), std::nullopt);
  fs::path gh = write_program(path_dir() / "gh", "exit 0");
  EXPECT_EQ(rt_.block_on(find_gh()), std::nullopt) << "the miss is kept";
  forget_gh();
  EXPECT_EQ(rt_.block_on(find_gh()), gh);
  EXPECT_EQ(cached_gh(), gh);
}

TEST_F(BinpathTest, ASearchThatAForgetOvertakesIsNotKept) {
  // This gh is only on the stored PATH, whose read waits until the test has
  // forgotten gh while gh is searched.
  set_bare_path({});
  add_to_stored_path(home() / "later");
  // Must be set before the search starts, since the profile is read as it stands when the shell
  // runs.
  hold_stored_path_reads();
  fs::path gh = write_program(home() / "later/gh", "exit 0");
  std::optional<fs::path> first;
  std::latch done(1);
  asio::co_spawn(
      rt_.executor(), [&first]() -> asio::awaitable<void> { first = co_await find_gh(); },
      [&done](std::exception_ptr) { done.count_down(); });
  // The profile appends its count line before it begins to wait, so a count of one proves that the
  // search is now inside the read and that the forget below lands in the middle of it.
  ASSERT_TRUE(eventually([&] { return stored_path_reads() == 1; }, 10s));
  forget_gh();
  // Lets the held shell go on. The file stays, so the second search's read does not wait.
  write_file(home() / "go", "");
  done.wait();
  EXPECT_EQ(first, gh) << "its caller still gets the answer";
  // cached_gh only reports what is kept. It finds nothing here although the program is on disk and
  // has just been returned.
  EXPECT_EQ(cached_gh(), std::nullopt) << "but it is not stored";
  EXPECT_EQ(rt_.block_on(find_gh()), gh);
  EXPECT_EQ(stored_path_reads(), 2u) << "the next search read the stored PATH again";
  EXPECT_EQ(cached_gh(), gh);
}

TEST_F(BinpathTest, OtherTools) {
  fs::path boat = write_program(home() / ".ascii/bin/boat", "exit 0");
  write_program(path_dir() / "boat", "exit 0");
  // The copy in the home folder wins over the one on PATH, the reverse of the order that
  // locate_program follows.
  EXPECT_EQ(find_boat(), boat);

  fs::path ffmpeg = write_program(path_dir() / "ffmpeg", "exit 0");
  EXPECT_EQ(find_ffmpeg(), ffmpeg);

  fs::path node = write_program(path_dir() / "node", "exit 0");
  EXPECT_EQ(node_dir(), path_dir());
  EXPECT_EQ(node_exe(), node);
  // A path handed in comes back unchanged; the test creates no file there.
  EXPECT_EQ(node_exe(fs::path("/x/node")), fs::path("/x/node"));
}

TEST_F(BinpathTest, ChildPathAddsFoundFoldersBehindTheProcessPath) {
  fs::path claude = write_program(home() / "tools/claude", "exit 0");
  set_path({home() / "tools", home() / "tools"});
  EXPECT_EQ(rt_.block_on(find_claude()), claude);
  std::string child = set_child_path(home() / "elsewhere/codex");
  auto entries = platform::split_path_list(child);
  // The process PATH first, duplicates it holds kept, then the program's
  // folder and the known tool folders; nothing twice that PATH already has.
  ASSERT_GE(entries.size(), 6u);
  EXPECT_EQ(entries[0], path_dir().native());
  EXPECT_EQ(entries[1], (home() / "tools").native());
  EXPECT_EQ(entries[2], (home() / "tools").native());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), (home() / "elsewhere").native()), 1);
  // Finding claude makes its folder a candidate too, but PATH already has it, so the count stays
  // at two and does not become three.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), (home() / "tools").native()), 2);
  EXPECT_NE(std::find(entries.begin(), entries.end(), (home() / ".local/bin").native()),
            entries.end());
  // A bare name adds no folder of its own.
  std::string bare = set_child_path("codex");
  EXPECT_EQ(bare.find(":codex"), std::string::npos);

  auto command = tool_command(claude);
  EXPECT_EQ(command.argv, std::vector<std::string>{claude.native()});
  EXPECT_FALSE(command.kill_on_drop);
}

}  // namespace
}  // namespace nolm::harness
