// The project list: its file, the commands' edge cases, the origin cache
// against real repositories (and a git that hangs), and two processes
// changing one list at once.

#include "projects/projects.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare environ; posix_spawn below needs it to hand the
// environment on.
extern char** environ;

namespace nolm::projects {
namespace {

using nlohmann::json;
using testing::git_in;
using testing::init_repo;
using testing::read_file;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Points the home and data directories into a temporary root, so no test touches the user's own
// list. root is declared first because both variables are computed from it, home() included.
class Projects : public ::testing::Test {
 protected:
  Projects() : data_env_("NOLM_HOME", (root / "data").c_str()), home_env_("HOME", home().c_str()) {
    fs::create_directories(home());
    // Forgotten after the variables are set, so the data directory is looked up again for this
    // test. The destructor repeats both calls, so that no later test inherits these paths.
    store::forget_data_dir_for_tests();
    forget_remotes_for_tests();
  }
  ~Projects() override {
    store::forget_data_dir_for_tests();
    forget_remotes_for_tests();
  }
  fs::path home() const { return root / "home"; }
  // Names the place without creating it. A test that writes the file by hand makes the data folder
  // first.
  fs::path file() const { return root / "data" / "projects.json"; }
  // Returns the canonical path, the form in which an entry is stored. Without it a temporary root
  // reached through a symbolic link would make the comparisons fail.
  fs::path folder(const std::string& name) const {
    fs::path dir = home() / name;
    fs::create_directories(dir);
    return fs::canonical(dir);
  }
  // The answer as JSON, or the error text.
  static json answer(const Result<ProjectList>& list) {
    // An error becomes a JSON string and a list a JSON array, so a single comparison can expect
    // either and cannot mix them up.
    if (!list) return list.error();
    return json::parse(write_project_list(*list));
  }
  static std::vector<std::string> paths(const Result<ProjectList>& list) {
    // Stays empty for an error, so a comparison with expected paths fails instead of reading a
    // missing list.
    std::vector<std::string> out;
    if (list)
      for (const Project& p : *list) out.push_back(p.path);
    return out;
  }

  TempDir root;
  ScopedEnv data_env_;
  ScopedEnv home_env_;
};

TEST_F(Projects, NoFileListsNothingAndTheFirstAddCreatesIt) {
  EXPECT_EQ(answer(run(list_projects())), json::array());
  EXPECT_FALSE(fs::exists(file()));
  // The file's place is the data directory, made again when it went.
  fs::remove_all(file().parent_path());
  EXPECT_EQ(answer(run(list_projects())), json::array());
  // Listing creates the folder but not the file, which appears with the first add.
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  fs::path a = folder("a");
  auto added = run(add_project(a.string()));
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].name, "a");
  EXPECT_EQ((*added)[0].space, std::nullopt);
  // Compact, "space" written as null, no "remote" key.
  std::string text = read_file(file());
  // The time is taken from the answer because it differs from run to run; all other bytes, the key
  // order included, are fixed.
  EXPECT_EQ(text, R"([{"path":")" + a.string() + R"(","name":"a","space":null,"lastSelected":")" +
                      (*added)[0].last_selected + R"("}])");
}

TEST_F(Projects, HomeFormAndAbsoluteFormGiveOneEntryThatKeepsItsPlaceNameAndSpace) {
  fs::path a = folder("a");
  fs::path b = folder("b");
  ASSERT_TRUE(run(add_project("~/a")));
  ASSERT_TRUE(run(add_project(b.string())));
  ASSERT_TRUE(run(set_project_space(a.string(), "  work  ")));
  // Kept to compare the selection times after the second add.
  auto before = run(load_projects());
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later selection time
  // The trailing /. is a third spelling of the same folder. The entry is found by the resolved
  // path, not by the text typed.
  auto again = run(add_project(a.string() + "/."));
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(paths(again), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ((*again)[0].name, "a");
  EXPECT_EQ((*again)[0].space, "work");
  // Adding a listed folder renews its selection time and leaves that of the others alone.
  EXPECT_NE((*again)[0].last_selected, (*before)[0].last_selected);
  EXPECT_EQ((*again)[1].last_selected, (*before)[1].last_selected);
}

TEST_F(Projects, AddRefusesWhatIsNotAFolderInTheWordsTyped) {
  write_file(home() / "f.txt", "x");
  struct Case {
    std::string typed;
    std::string error;
  };
  std::string missing = (home() / "nope").string();
  std::string file_path = (home() / "f.txt").string();
  // The error repeats the text as typed: ~/nope is not shown as the expanded path. A lone ~ is
  // taken as an ordinary name, which does not exist here.
  for (const Case& c : std::vector<Case>{
           {missing, "no such directory: " + missing},
           {"~/nope", "no such directory: ~/nope"},
           {file_path, "not a directory: " + file_path},
           {"~/f.txt", "not a directory: ~/f.txt"},
           // Only "~/" is expanded.
           {"~", "no such directory: ~"},
       }) {
    EXPECT_EQ(answer(run(add_project(c.typed))), json(c.error)) << c.typed;
  }
  // None of the refused adds got as far as creating the list.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Projects, TheRootIsNamedByItsWholePath) {
  auto added = run(add_project("/"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->at(0).path, "/");
  // The root has no last component to take a name from.
  EXPECT_EQ(added->at(0).name, "/");
}

TEST_F(Projects, MovesAndSpaceEditsThatChangeNothingLeaveTheFileAlone) {
  fs::path a = folder("a"), b = folder("b"), c = folder("c");
  for (const fs::path& p : {a, b, c}) ASSERT_TRUE(run(add_project(p.string())));
  ASSERT_TRUE(run(set_project_space(a.string(), "s")));
  // The same list, written another way: a rewrite would make it compact.
  std::string pretty = json::parse(read_file(file())).dump(2);
  write_file(file(), pretty);
  struct Change {
    const char* what;
    std::function<Result<ProjectList>()> change;
  };
  // A move past either end is dropped, not cut down to the last place: a by 3 would need index 3
  // in a list that ends at 2. b stands at index 1, where adding INT64_MAX would overflow, so the
  // range has to be checked without forming that sum. The old name given to retag_space is
  // compared as typed, so " s" does not match "s".
  std::vector<Change> cases = {
      {"delta 0", [&] { return run(move_project(a.string(), 0)); }},
      {"first by -1", [&] { return run(move_project(a.string(), -1)); }},
      {"last by +1", [&] { return run(move_project(c.string(), 1)); }},
      {"past the end", [&] { return run(move_project(a.string(), 3)); }},
      {"huge", [&] { return run(move_project(b.string(), INT64_MAX)); }},
      {"huge back", [&] { return run(move_project(b.string(), INT64_MIN)); }},
      {"not listed", [&] { return run(move_project("/elsewhere", 1)); }},
      {"space of a folder not listed", [&] { return run(set_project_space("/elsewhere", "x")); }},
      {"retag an unused space", [&] { return run(retag_space("nobody", "x")); }},
      {"retag untrimmed name", [&] { return run(retag_space(" s", "x")); }},
  };
  for (const Change& x : cases) {
    auto list = x.change();
    ASSERT_TRUE(list) << x.what << ": " << list.error();
    EXPECT_EQ(paths(list), (std::vector<std::string>{a.string(), b.string(), c.string()}))
        << x.what;
    EXPECT_EQ(read_file(file()), pretty) << x.what;
  }
  // An unlisted path is a success here too, and it writes nothing.
  EXPECT_TRUE(run(set_last_selected_project("/elsewhere")));
  EXPECT_EQ(read_file(file()), pretty);
}

TEST_F(Projects, MovesShiftTheOthersAndSpacesAreTrimmedOrDissolved) {
  fs::path a = folder("a"), b = folder("b"), c = folder("c");
  for (const fs::path& p : {a, b, c}) ASSERT_TRUE(run(add_project(p.string())));
  // c goes from index 2 to index 1, and b moves down to make room.
  EXPECT_EQ(paths(run(move_project(c.string(), -1))),
            (std::vector<std::string>{a.string(), c.string(), b.string()}));
  // The others close up instead of trading places: from a, c, b, moving a by 2 gives c, b, a,
  // where a swap of the ends would give b, c, a.
  EXPECT_EQ(paths(run(move_project(a.string(), 2))),
            (std::vector<std::string>{c.string(), b.string(), a.string()}));
  EXPECT_EQ(paths(run(move_project(a.string(), -2))),
            (std::vector<std::string>{a.string(), c.string(), b.string()}));

  // The spaces around the name are cut, so a and b end up in the same space and the retagging
  // below catches both.
  ASSERT_TRUE(run(set_project_space(a.string(), " team ")));
  ASSERT_TRUE(run(set_project_space(b.string(), "team")));
  auto blank = run(set_project_space(c.string(), "   "));
  ASSERT_TRUE(blank);
  // Index 1 is c, because the moves above left the order a, c, b. A blank name means no space,
  // stored as null and not as an empty string.
  EXPECT_EQ(answer(blank)[1]["space"], json(nullptr));
  // The new name is trimmed, unlike the old one. Both members, a at 0 and b at 2, follow.
  auto renamed = run(retag_space("team", "  crew "));
  EXPECT_EQ(answer(renamed)[0]["space"], "crew");
  EXPECT_EQ(answer(renamed)[2]["space"], "crew");
  // No new name dissolves the space: its members stay in the list with a null space.
  auto dissolved = run(retag_space("crew", std::nullopt));
  for (const json& p : answer(dissolved)) EXPECT_EQ(p["space"], json(nullptr));
  // Clearing the space of a project that has none succeeds as well.
  EXPECT_EQ(answer(run(set_project_space(a.string(), std::nullopt)))[0]["space"], json(nullptr));

  // Removing rewrites the file, whether anything matched or not.
  EXPECT_EQ(paths(run(remove_project("/elsewhere"))).size(), 3u);
  EXPECT_EQ(paths(run(remove_project(c.string()))),
            (std::vector<std::string>{a.string(), b.string()}));
}

TEST_F(Projects, RemoveTakesEveryDuplicateOthersTheFirst) {
  // Neither entry has a space key, and both must still read.
  std::string dup = R"({"path":"/d","name":"d","lastSelected":"2026-01-01T00:00:00.000Z"})";
  std::string other = R"({"path":"/e","name":"e","lastSelected":"2026-01-01T00:00:00.000Z"})";
  fs::create_directories(root / "data");
  write_file(file(), "[" + dup + "," + other + "," + dup + "]");
  // Entries 0 and 2 share the path /d. The edit stops at the first match, so the second keeps its
  // null space.
  auto spaced = run(set_project_space("/d", "x"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(answer(spaced)[0]["space"], "x");
  EXPECT_EQ(answer(spaced)[2]["space"], json(nullptr));
  // Removal goes through the whole list, so both /d entries go at once; leaving one would make the
  // project seem to come back.
  EXPECT_EQ(paths(run(remove_project("/d"))), std::vector<std::string>{"/e"});
}

TEST_F(Projects, AStoredRemoteSurvivesRewritesButIsNeverShown) {
  fs::create_directories(root / "data");
  fs::path a = folder("a");
  // A file with a remote already stored and with a key the list does not know.
  write_file(file(), R"([{"path":")" + a.string() +
                         R"(","name":"a","space":null,"remote":"github.com/old/stale",)"
                         R"("lastSelected":"2026-01-01T00:00:00.000Z","extra":1}])");
  auto listed = run(list_projects());
  ASSERT_TRUE(listed) << listed.error();
  // The folder holds no repository, so no origin can be found now, and the stored value must not
  // stand in for it.
  EXPECT_FALSE(answer(listed)[0].contains("remote"));
  auto spaced = run(set_project_space(a.string(), "s"));
  EXPECT_FALSE(answer(spaced)[0].contains("remote"));
  json stored = json::parse(read_file(file()));
  // The edit wrote the file again and carried the stored remote along, although the answers leave
  // it out.
  EXPECT_EQ(stored[0]["remote"], "github.com/old/stale");
  EXPECT_EQ(stored[0]["space"], "s");
}

TEST_F(Projects, AFileThatDoesNotReadIsNeverOverwritten) {
  fs::create_directories(root / "data");
  fs::path a = folder("a");
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Counts the damaged texts so far: the first expects .damaged, the second .damaged.2, the third
  // .damaged.3.
  int copies = 0;
  for (const Case& c : std::vector<Case>{
           {"not JSON", "[{", ""},
           {"no lastSelected", R"([{"path":"/p","name":"p"}])", "missing field `lastSelected`"},
           {"duplicate key", R"([{"path":"/p","path":"/q","name":"p","lastSelected":"t"}])",
            "duplicate field `path`"},
       }) {
    write_file(file(), c.text);
    for (auto result :
         {run(add_project(a.string())), run(remove_project("/p")), run(move_project("/p", 1)),
          run(retag_space("x", "y")), run(list_projects())}) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_TRUE(result.error().starts_with("could not parse " + file().string()))
          << result.error();
      // An empty expected text is found at position 0, so the case that is not JSON checks the
      // prefix alone.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
    // Selecting answers with another type than the five calls above, so it cannot stand in their
    // list.
    EXPECT_FALSE(run(set_last_selected_project("/p")));
    EXPECT_EQ(read_file(file()), c.text) << c.what;
    // A copy is kept beside it, so a hand mend of the file loses nothing;
    // each different damage has its own (".damaged", ".damaged.2", …).
    const std::string kept = copies++ == 0 ? ".damaged" : ".damaged." + std::to_string(copies);
    // All six failing calls on one text leave one copy. A second copy of it would take the number
    // that the next case expects for its own.
    EXPECT_EQ(read_file(fs::path(file().string() + kept)), c.text) << c.what;
  }
  // Unknown keys and a null space read normally.
  write_file(file(), R"([{"path":"/p","name":"p","space":null,"x":[1],"lastSelected":"t"}])");
  auto listed = run(load_projects());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at(0).space, std::nullopt);
}

// Tests the edit on a plain list in memory, with no file and no runtime. The returned flag is
// false exactly when the order stays as it was.
TEST(ProjectListEdits, MoveInList) {
  auto list_of = [](std::initializer_list<const char*> names) {
    ProjectList list;
    for (const char* n : names) list.push_back(Project{.path = n, .name = n});
    return list;
  };
  struct Case {
    const char* path;
    int64_t delta;
    bool moved;
    std::vector<std::string> after;
  };
  // Indexes run from 0 to 2. A by 2 lands on the last place and C by -2 on the first, both still
  // inside; A by 3 and C by 1 ask for index 3 and are refused whole. X is not in the list, so it
  // is refused whatever the delta.
  for (const Case& c : std::vector<Case>{
           {"A", 2, true, {"B", "C", "A"}},
           {"C", -2, true, {"C", "A", "B"}},
           {"C", -1, true, {"A", "C", "B"}},
           {"B", 1, true, {"A", "C", "B"}},
           {"A", 0, false, {"A", "B", "C"}},
           {"A", -1, false, {"A", "B", "C"}},
           {"C", 1, false, {"A", "B", "C"}},
           {"A", 3, false, {"A", "B", "C"}},
           {"X", 1, false, {"A", "B", "C"}},
           {"B", INT64_MIN, false, {"A", "B", "C"}},
       }) {
    ProjectList list = list_of({"A", "B", "C"});
    // The list is made anew for each case, so no move builds on the one before.
    EXPECT_EQ(move_project_entry(list, c.path, c.delta), c.moved) << c.path << c.delta;
    std::vector<std::string> got;
    for (const Project& p : list) got.push_back(p.path);
    EXPECT_EQ(got, c.after) << c.path << " " << c.delta;
  }
}

TEST(ProjectListEdits, NamesAndSlugs) {
  EXPECT_EQ(default_project_name("/work/app"), "app");
  EXPECT_EQ(default_project_name("/"), "/");
  // A path that ends in .. has no folder name of its own, so the whole path serves as the name.
  EXPECT_EQ(default_project_name("/work/.."), "/work/..");
  // The byte ff is not valid UTF-8 and becomes U+FFFD, so the name can be written as JSON.
  EXPECT_EQ(default_project_name("/work/bad\xff"), "bad\xEF\xBF\xBD");
  struct Slug {
    const char* slug;
    std::optional<std::string> name;
  };
  // Exactly one slash with text on both sides is needed. Neither half may start with a dash or be
  // a dot name, and a space or a letter outside ASCII is refused. A .git ending is part of the
  // name and stays.
  for (const Slug& s : std::vector<Slug>{{"acme/widgets", "widgets"},
                                         {"acme/widgets.git", "widgets.git"},
                                         {"a_b.c/x-y", "x-y"},
                                         {"acme", std::nullopt},
                                         {"acme/", std::nullopt},
                                         {"/widgets", std::nullopt},
                                         {"-acme/widgets", std::nullopt},
                                         {"acme/-w", std::nullopt},
                                         {"acme/..", std::nullopt},
                                         {"./w", std::nullopt},
                                         {"acme/wid gets", std::nullopt},
                                         {"acme/widgets/extra", std::nullopt},
                                         {"acme/w\xC3\xA9", std::nullopt}}) {
    EXPECT_EQ(repo_name_of_slug(s.slug), s.name) << s.slug;
  }
}

TEST_F(Projects, RemotesComeFromEachFoldersOriginAsItIsNow) {
  fs::path local = folder("local");
  fs::path scp = folder("scp");
  fs::path url = folder("url");
  fs::path none = folder("none");
  fs::path plain = folder("plain");  // no repository at all
  fs::path bare = root / "bare.git";
  // Made so that local has an origin that exists but lies on disk, with no host to build a remote
  // from.
  git_in(root.path(), {"init", "-q", "--bare", bare.string()});
  for (const fs::path& p : {local, scp, url, none}) init_repo(p);
  git_in(local, {"remote", "add", "origin", bare.string()});
  git_in(scp, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  git_in(url, {"remote", "add", "origin", "https://example.org/team/tool/"});
  for (const fs::path& p : {local, scp, url, none, plain})
    ASSERT_TRUE(run(add_project(p.string())));
  // The answers follow the order of adding: local 0, scp 1, url 2, none 3, plain 4.
  auto listed = answer(run(list_projects()));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_FALSE(listed[0].contains("remote"));
  EXPECT_EQ(listed[1]["remote"], "github.com/acme/widgets");
  // The trailing slash of the address is dropped, as the .git ending is in the one before.
  EXPECT_EQ(listed[2]["remote"], "example.org/team/tool");
  EXPECT_FALSE(listed[3].contains("remote"));
  EXPECT_FALSE(listed[4].contains("remote"));
  // A changed origin shows at the next listing.
  git_in(scp, {"remote", "set-url", "origin", "ssh://git@github.com/acme/gadgets.git"});
  // An ssh address gives the same host and path form as the short git@ one. The answer shows that
  // the earlier lookup of this folder is not simply repeated.
  EXPECT_EQ(answer(run(list_projects()))[1]["remote"], "github.com/acme/gadgets");
}

TEST_F(Projects, AGitThatHangsLeavesTheProjectWithoutRemoteAfterThreeSeconds) {
  fs::path repo = folder("repo");
  init_repo(repo);
  git_in(repo, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  ASSERT_TRUE(run(add_project(repo.string())));
  // Shows that the remote is found while git works, so its absence below is due to the hanging git
  // and a remembered value is not used instead.
  EXPECT_EQ(answer(run(list_projects()))[0]["remote"], "github.com/acme/widgets");

  fs::path bin = root / "bin";
  fs::create_directories(bin);
  // exec turns the shell into sleep, so the process that was started is the one that hangs, with
  // no child of its own to outlive it.
  write_file(bin / "git", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The old PATH stays behind the new folder, because the script still has to find sleep.
  std::string path = bin.string() + ":" + std::getenv("PATH");
  ScopedEnv hung("PATH", path.c_str());
  auto started = std::chrono::steady_clock::now();
  auto listed = run(list_projects());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(answer(listed)[0].contains("remote"));
  // The lower bound leaves 100 ms of slack under the three seconds. The upper one is far below the
  // 60 seconds the script sleeps, so the listing cannot have waited for it to end.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Appends "TAG-i" and moves it one place up, `rounds` times. Run in two
// processes by the test below.
TEST(ProjectsChild, AddAndMove) {
  const char* rounds = std::getenv("NOLM_TEST_ROUNDS");
  const char* tag = std::getenv("NOLM_TEST_TAG");
  // In an ordinary run neither variable is set and this test is skipped.
  if (!rounds || !tag) GTEST_SKIP() << "run by TwoProcesses";
  for (int i = 0; i < std::atoi(rounds); ++i) {
    std::string path = std::string("/") + tag + "-" + std::to_string(i);
    // Goes straight to update_projects because paths such as /a-0 do not exist on disk, and
    // add_project would refuse them.
    std::function<bool(ProjectList&)> add = [&path](ProjectList& list) {
      list.push_back(Project{.path = path, .name = path, .last_selected = "t"});
      return true;
    };
    ASSERT_TRUE(runtime::block_on(update_projects(std::move(add))));
    // The edit alone: a full move would look up the origin of every entry.
    std::function<bool(ProjectList&)> move = [&path](ProjectList& list) {
      // Looks the entry up by path on every call, as the other process may have added or moved
      // entries since. The first entry of an empty list has no place above it; the edit then
      // returns false, which is not an error.
      return move_project_entry(list, path, -1);
    };
    ASSERT_TRUE(runtime::block_on(update_projects(std::move(move))));
  }
}

TEST_F(Projects, TwoProcessesAddingAndMovingLoseNothing) {
  ScopedEnv rounds("NOLM_TEST_ROUNDS", "1000");
  // The link names the running test program, which is started again as its own child with a filter
  // for the one test above.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ProjectsChild.AddAndMove";
  std::vector<pid_t> children;
  for (const char* tag : {"a", "b"}) {
    // A spawned process gets a copy of the environment, so the tag may be restored at the end of
    // each turn while the child keeps its own. NOLM_HOME is passed on in the same way, which is
    // what makes both children work on this fixture's file.
    ScopedEnv t("NOLM_TEST_TAG", tag);
    // posix_spawn wants pointers to writable characters, which data() gives and c_str() does not.
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  // Both children are started before the first is waited for, so they run side by side.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A skipped child would also exit with 0; the count below would catch that.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = run(load_projects());
  ASSERT_TRUE(list) << list.error();
  // Two children with 1000 rounds each. An update based on a stale read would overwrite entries of
  // the other child and leave fewer.
  ASSERT_EQ(list->size(), 2000u);
  std::set<std::string> seen;
  for (const Project& p : *list) seen.insert(p.path);
  // Distinct paths are counted as well, since one entry lost and another doubled would still add
  // up to 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace nolm::projects
