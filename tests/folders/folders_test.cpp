// Listing a folder and viewing a file: hidden names, the sort, git's ignore
// marks, links, the byte limits of the view, and the containment of every
// path to the folders that are served.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "folders/capped_read.h"
#include "folders/file_view.h"
#include "folders/listing.h"
#include "folders/served_roots.h"
#include "projects/projects.h"
#include "runtime/child_process.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::folders {
namespace {

using nlohmann::json;
using testing::git_in;
using testing::init_repo;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Gives each test a temporary root of its own: project is registered and so served, outside lies
// beside it unserved, and NOLM_HOME points at the data folder. Tests that expect a refusal use
// outside or a path that leads there.
class Folders : public ::testing::Test {
 protected:
  Folders() : env_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    fs::create_directories(root / "project");
    fs::create_directories(root / "outside");
    // canonical needs a folder that exists, so it comes after the folders are made. The tests
    // compare with resolved paths that view_file returns, and these would differ if the temporary
    // folder were reached through a link.
    project_ = fs::canonical(root / "project");
    auto added = run(projects::add_project(project_.string()));
    // ASSERT_TRUE does not compile in a constructor. With EXPECT_TRUE a failed registration is
    // reported and the test body still runs.
    EXPECT_TRUE(added) << added.error();
  }
  ~Folders() override { store::forget_data_dir_for_tests(); }

  fs::path file(const std::string& name, std::string_view bytes = "x") const {
    fs::path path = project_ / name;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  // Names in order with their marks: "d:" for folders, "!" for ignored.
  static std::vector<std::string> shown(const Result<std::vector<DirEntry>>& list) {
    std::vector<std::string> out;
    if (!list) return {"error: " + list.error()};
    for (const DirEntry& e : *list) {
      out.push_back((e.is_dir ? "d:" : "") + e.path + (e.ignored ? "!" : ""));
    }
    return out;
  }
  // A git earlier on PATH that notes each run and its input, then runs git.
  std::string logging_git() {
    fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::path log = root / "git-runs";
    // The script calls /usr/bin/git by its full path, as a plain git would find the script itself
    // again through PATH. tee copies the input to git-runs.in on its way to git, and the arguments
    // become one line of git-runs once git has ended.
    write_file(bin / "git", "#!/bin/sh\ntee -a '" + log.string() + ".in' | /usr/bin/git \"$@\"\n" +
                                "echo \"$@\" >> '" + log.string() + "'\n");
    ::chmod((bin / "git").c_str(), 0755);
    return bin.string() + ":" + std::getenv("PATH");
  }
  std::string git_runs() const { return testing::read_file(root / "git-runs"); }

  // Must stay the first member: members are built in the order they are declared, and env_ takes
  // its value from root. It is also destroyed last, after env_.
  TempDir root;
  ScopedEnv env_;
  fs::path project_;
};

TEST_F(Folders, HiddenNamesAreLeftOutAndAnEmptyListingRunsNoGit) {
  ScopedEnv path("PATH", logging_git().c_str());
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))), std::vector<std::string>{});
  // The folder now holds five names, yet the listing stays empty and git is not run: hidden names
  // are taken out before the decision to ask git.
  for (const char* name : {".git", ".svn", ".hg", ".DS_Store", "Thumbs.db"}) file(name);
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))), std::vector<std::string>{});
  EXPECT_EQ(git_runs(), "");
  // Hidden names match whole and with their case, so .GIT, thumbs.db and .github are listed. The
  // test needs a file system that tells case apart; elsewhere .GIT would be the .git file made
  // above.
  for (const char* name : {".GIT", "thumbs.db", ".env"}) file(name);
  fs::create_directories(project_ / ".github");
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{"d:.github", ".env", ".GIT", "thumbs.db"}));
  // The log holds a single line after three listings: the four names of the last one went to one
  // run, through its input and separated by NUL bytes, not as arguments.
  EXPECT_EQ(git_runs(), "check-ignore --stdin -z\n");
}

TEST_F(Folders, FoldersComeFirstThenNamesWithoutCaseThenBytes) {
  for (const char* name : {"b", "B", "a", "readme", "README", "\xC3\x89t\xC3\xA9", "e"}) file(name);
  for (const char* name : {"z", "Y"}) fs::create_directories(project_ / name);
  // a comes before B though its byte is larger (0x61 against 0x42), so case is set aside first. B
  // and b then tie and the bytes decide, 0x42 before 0x62. The last name starts with 0xC3, above
  // the ASCII letters, and so follows readme.
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{"d:Y", "d:z", "a", "B", "b", "e", "README", "readme",
                                      "\xC3\x89t\xC3\xA9"}));
}

TEST_F(Folders, GitMarksWhatItIgnoresAtThePathsAsGiven) {
  init_repo(project_);
  file(".gitignore", "*.log\nbuild/\n");
  file("src/a.rs");
  file("src/debug.log");
  fs::create_directories(project_ / "build");
  file("keep.txt");
  // src carries no mark although an ignored file lies in it: the mark is about the entry itself.
  // The repository's own .git is left out as a hidden name.
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{"d:build!", "d:src", ".gitignore", "keep.txt"}));
  ScopedEnv path("PATH", logging_git().c_str());
  EXPECT_EQ(shown(run(list_dir(project_.string(), "src"))),
            (std::vector<std::string>{"src/a.rs", "src/debug.log!"}));
  // A trailing slash is kept, and git is asked about that very text.
  EXPECT_EQ(shown(run(list_dir(project_.string(), "src/"))),
            (std::vector<std::string>{"src//a.rs", "src//debug.log!"}));
  // The length is given because a string built from the literal alone would end at the NUL.
  // src//debug.log has 14 characters, and the NUL that ends the path in git's input makes 15.
  EXPECT_NE(testing::read_file(root / "git-runs.in").find(std::string("src//debug.log\0", 15)),
            std::string::npos);
}

TEST_F(Folders, WithoutARepositoryOrWithoutGitNothingIsIgnored) {
  file(".gitignore", "*.log\n");
  file("a.log");
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{".gitignore", "a.log"}));
  init_repo(project_);
  // empty-bin is never created, so no git is found there. The listing must still succeed, without
  // the mark that a.log would get now that the folder is a repository.
  ScopedEnv no_git("PATH", (root / "empty-bin").c_str());
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{".gitignore", "a.log"}));
}

// A link is listed as what it leads to, wherever that is; a dangling one is
// no folder. Listing through a link that leads out is refused below.
TEST_F(Folders, LinksAreListedAsWhatTheyLeadTo) {
  fs::create_directories(project_ / "real");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(project_ / "real", project_ / "inside");
  fs::create_directory_symlink(root / "outside", project_ / "away");
  fs::create_symlink(project_ / "gone", project_ / "dangling");
  EXPECT_EQ(shown(run(list_dir(project_.string(), ""))),
            (std::vector<std::string>{"d:away", "d:inside", "d:real", "dangling"}));
}

TEST_F(Folders, PathsOutsideTheServedFoldersAreRefusedAndTouchNothing) {
  write_file(root / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(root / "outside", project_ / "away");
  fs::create_symlink(root / "outside" / "secret.txt", project_ / "secret-link.txt");
  std::string p = project_.string();
  struct Case {
    const char* what;
    std::string cwd;
    std::string dir;
  };
  // These cases must end in the same error text. The last one shows why comparing raw text is not
  // enough: p/.. joined with outside begins with the project's path, yet it names root/outside.
  for (const Case& c : std::vector<Case>{
           {"parent", p, ".."},
           {"parent's child", p, "../outside"},
           {"absolute dir", p, (root / "outside").string()},
           {"absolute dir inside", p, "/etc"},
           {"link out", p, "away"},
           {"below a link out", p, "away/."},
           {"cwd outside", (root / "outside").string(), ""},
           {"cwd relative", "project", ""},
           {"cwd the data dir", (root / "data").string(), ""},
           {"cwd through the project's parent", p + "/..", "outside"},
       }) {
    EXPECT_EQ(shown(run(list_dir(c.cwd, c.dir))),
              std::vector<std::string>{std::string("error: ") + kOutsideServed})
        << c.what;
  }
  for (const std::string& path :
       {(root / "outside" / "secret.txt").string(), (project_ / "secret-link.txt").string(),
        p + "/../outside/secret.txt", std::string("/etc/passwd"), (root / "outside").string()}) {
    auto viewed = run(view_file(path));
    ASSERT_FALSE(viewed) << path;
    EXPECT_EQ(viewed.error(), kOutsideServed);
  }
  // Inside, a missing folder fails in the system's words.
  EXPECT_EQ(shown(run(list_dir(p, "nope"))),
            std::vector<std::string>{"error: No such file or directory"});
}

TEST_F(Folders, TheViewAnswersByKindAndLimit) {
  auto text_of = [](const Result<FileView>& v) -> std::string {
    if (!v) return "error: " + v.error();
    // nlohmann::json keeps objects sorted by key, so after parsing and dumping dataUrl stands
    // before kind. The checks that call to_string directly see the order as written, with kind
    // first.
    return json::parse(nolm::json::to_string(*v)).dump();
  };
  // Ten plain letters and no picture: the kind comes from the file's name, not from its bytes.
  // Base64 turns the first 9 bytes into 12 characters and the tenth into cA==.
  std::string png(10, 'p');
  file("photo.PNG", png);
  file("icon.SVG", "<svg/>");
  file("clip.MP4", "not read");
  file("notes.txt", "caf\xC3\xA9\n");
  file("empty.txt", "");
  file("latin1.txt", "caf\xE9");
  file("pic.bmp", "\xff\xd8");
  file("exact.txt", std::string(kTextLimit, 'a'));
  file("over.txt", std::string(kTextLimit + 1, 'a'));
  // Binary and too large at once, with a NUL at offset 100. The expected answer is kNotText, so
  // the binary test has to come before the refusal for size.
  file("over.bin", std::string(100, 'a') + '\0' + std::string(kTextLimit, 'a'));
  // Offset 8,000 is the 8,001st byte, the first one past the binary test, so here the size
  // decides.
  file("late-nul.bin", std::string(8000, 'a') + '\0' + std::string(kTextLimit, 'a'));
  file("big.png", std::string(kImageLimit, 'p'));
  file("bigger.png", std::string(kImageLimit + 1, 'p'));
  file("sub/inner.txt");
  std::string p = project_.string() + "/";
  EXPECT_EQ(text_of(run(view_file(p + "photo.PNG"))),
            R"({"dataUrl":"data:image/png;base64,cHBwcHBwcHBwcA==","kind":"image"})");
  EXPECT_EQ(nolm::json::to_string(*run(view_file(p + "icon.SVG"))),
            R"({"kind":"image","dataUrl":"data:image/svg+xml;base64,PHN2Zy8+"})");
  EXPECT_EQ(nolm::json::to_string(*run(view_file(p + "./clip.MP4"))),
            R"({"kind":"video","path":")" + p + R"(clip.MP4"})");
  EXPECT_EQ(text_of(run(view_file(p + "notes.txt"))), R"({"kind":"text","text":"café\n"})");
  EXPECT_EQ(text_of(run(view_file(p + "empty.txt"))), R"({"kind":"text","text":""})");
  EXPECT_EQ(text_of(run(view_file(p + "latin1.txt"))), std::string("error: ") + kNotText);
  EXPECT_EQ(text_of(run(view_file(p + "pic.bmp"))), std::string("error: ") + kNotText);
  EXPECT_TRUE(run(view_file(p + "exact.txt")));
  EXPECT_EQ(text_of(run(view_file(p + "over.txt"))), std::string("error: ") + kTooLarge);
  EXPECT_EQ(text_of(run(view_file(p + "over.bin"))), std::string("error: ") + kNotText);
  // The binary test looks at the first 8,000 bytes only.
  EXPECT_EQ(text_of(run(view_file(p + "late-nul.bin"))), std::string("error: ") + kTooLarge);
  EXPECT_TRUE(run(view_file(p + "big.png")));
  EXPECT_EQ(text_of(run(view_file(p + "bigger.png"))), std::string("error: ") + kTooLarge);
  EXPECT_EQ(text_of(run(view_file(p + "missing.txt"))), std::string("error: ") + kNoFile);
  EXPECT_EQ(text_of(run(view_file(p + "missing.mp4"))), std::string("error: ") + kNoFile);
  EXPECT_EQ(
      text_of(run(view_file(p + "sub"))),
      R"({"entries":[{"ignored":false,"isDir":false,"name":"inner.txt","path":"inner.txt"}],"kind":"dir"})");
  // Links inside the served folder: one to a folder is not listed but refused
  // as not a file; one named as a picture shows its target as that picture.
  fs::create_directory_symlink(project_ / "sub", project_ / "sub-link");
  file("pixels.dat", png);
  fs::create_symlink(project_ / "pixels.dat", project_ / "shot.png");
  EXPECT_EQ(text_of(run(view_file(p + "sub-link"))), std::string("error: ") + kNotAFileToShow);
  EXPECT_EQ(text_of(run(view_file(p + "shot.png"))),
            R"({"dataUrl":"data:image/png;base64,cHBwcHBwcHBwcA==","kind":"image"})");
}

TEST(CappedRead, AFileThatGrowsPastTheLimitIsRefusedNotCut) {
  TempDir dir;
  write_file(dir / "f", "12345");
  EXPECT_EQ(read_at_most(dir / "f", 5).value(), "12345");
  for (const auto& refused : {read_at_most(dir / "f", 4), read_file_capped(dir / "f", 4)}) {
    EXPECT_EQ(refused.error().text, kTooLarge);
    EXPECT_EQ(refused.error().kind, ReadFailureKind::too_large);
  }
  // A file named like the refusal is only a missing file.
  EXPECT_EQ(read_file_capped(dir / kTooLarge, 4).error().kind, ReadFailureKind::other);
  EXPECT_EQ(regular_file_size(dir.path()).error(), kNotAFileToShow);
  EXPECT_EQ(regular_file_size(dir / "none").error(), kNoFile);
}

// A pipe stands for a file that grows while it is read: the read stops one
// byte past the limit and leaves the rest unread.
TEST(CappedRead, ReadsNoMoreThanOneBytePastTheLimit) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string sent(110, 'x');
  ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), ssize_t(sent.size()));
  ::close(ends[1]);
  EXPECT_EQ(read_at_most("/dev/fd/" + std::to_string(ends[0]), 10).error().kind,
            ReadFailureKind::too_large);
  char rest[200];
  // With a limit of 10 the read took 11 bytes, enough to know that there are too many, and 110 -
  // 11 leaves 99. rest has room for more, so it does not shorten the count.
  EXPECT_EQ(::read(ends[0], rest, sizeof rest), 99);
  ::close(ends[0]);
}

TEST_F(Folders, TheServedFoldersFollowProjectsAndSessionsAsTheyChange) {
  for (const char* name : {"other", "worktree", "theirs"}) {
    fs::create_directories(root / name);
    write_file(root / name / "f.txt", "x");
  }
  const fs::path other = fs::canonical(root / "other");
  const fs::path worktree = fs::canonical(root / "worktree");
  const fs::path theirs = fs::canonical(root / "theirs");
  const fs::path later = fs::canonical(root.path()) / "later";
  auto served = [](const fs::path& folder) {
    return run(confine((folder / "f.txt").string())).has_value();
  };
  // The project is the same for these sessions, so a folder becomes served through cwd alone. The
  // folder's name ends the id, which keeps the ids apart.
  auto session_in = [this](const fs::path& cwd) {
    records::SessionIndexItem item;
    item.session_id = "0193f1c2-7a10-7cc4-8a2b-" + cwd.filename().string();
    item.cwd = cwd.string();
    item.project_path = project_.string();
    return item;
  };
  auto set_sessions = [](store::SessionList list) {
    // The editor replaces the whole stored list. It refers to list and moves from it, which holds
    // because run finishes the change before this function returns.
    store::IndexEditor edit = [&list](store::SessionList& stored) {
      stored = std::move(list);
      return store::IndexChange::Save;
    };
    ASSERT_TRUE(run(store::change_index(std::move(edit))));
  };
  // Another process replaces the index as a writer of its own would.
  auto write_index_elsewhere = [&](const store::SessionList& list) {
    fs::path index = root / "data" / "sessions" / "index.json";
    // The shell gets the new list as $1 and the index path as $2. It writes a file beside the
    // index and moves it into place, so a reader sees the old index or the new one, not a half. As
    // this bypasses change_index, the change has to be noticed from the file.
    auto wrote = runtime::run_capture(
        {"/bin/sh", "-c", "printf %s \"$1\" > \"$2.new\" && mv \"$2.new\" \"$2\"", "sh",
         nolm::json::to_string(list), index.string()},
        runtime::Environment::current());
    ASSERT_TRUE(wrote && wrote->status.success());
  };

  EXPECT_TRUE(served(project_));
  EXPECT_FALSE(served(other));
  ASSERT_TRUE(run(projects::add_project(other.string())));
  EXPECT_TRUE(served(other));
  ASSERT_TRUE(run(projects::remove_project(other.string())));
  EXPECT_FALSE(served(other));

  set_sessions({session_in(worktree)});
  EXPECT_TRUE(served(worktree));
  set_sessions({});
  EXPECT_FALSE(served(worktree));
  EXPECT_TRUE(served(project_));

  write_index_elsewhere({session_in(theirs), session_in(worktree)});
  EXPECT_TRUE(served(theirs));
  EXPECT_TRUE(served(worktree));
  write_index_elsewhere({session_in(worktree)});
  EXPECT_FALSE(served(theirs));
  EXPECT_TRUE(served(worktree));

  // A change that moves no folder (a retitled session) leaves the roots that
  // callers share as they were, not a copy made for each change.
  auto before = run(served_roots());
  auto retitled = session_in(worktree);
  retitled.title = "renamed";
  set_sessions({retitled});
  EXPECT_EQ(run(served_roots()), before);
  EXPECT_TRUE(served(worktree));

  // A session's folder made after its entry is served once it exists.
  set_sessions({session_in(later)});
  EXPECT_FALSE(served(later));
  fs::create_directories(later);
  write_file(later / "f.txt", "x");
  // Nothing was written to the index since the check that refused this folder, so a session folder
  // that was missing must be looked for again when a path is checked.
  EXPECT_TRUE(served(later));
}

TEST(ServedRoots, ContainmentIsByComponent) {
  EXPECT_TRUE(lies_within("/a/b", "/a/b"));
  EXPECT_TRUE(lies_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(lies_within("/a/b/c", "/"));
  // As text /a/bc begins with /a/b, but its second component is bc and not b.
  EXPECT_FALSE(lies_within("/a/bc", "/a/b"));
  EXPECT_FALSE(lies_within("/a", "/a/b"));
  const ServedRoots some({"/a/b", "/c"});
  const ServedRoots all({"/"});
  struct Case {
    const char* path;
    bool in_some;
    bool in_all;
  };
  // Each path is put to both sets. The root / covers the absolute paths but not a/b, which is
  // relative.
  for (const Case& c : std::vector<Case>{{"/a/b", true, true},
                                         {"/a/b/", true, true},
                                         {"/a/b/c/d", true, true},
                                         {"/c/x", true, true},
                                         {"/a/bc", false, true},
                                         {"/a", false, true},
                                         {"/", false, true},
                                         {"a/b", false, false}}) {
    EXPECT_EQ(some.contains(c.path), c.in_some) << c.path;
    EXPECT_EQ(all.contains(c.path), c.in_all) << c.path;
  }
}

}  // namespace
}  // namespace nolm::folders
