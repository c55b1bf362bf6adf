/*
 * Exercises the life of a bot on a real disk with a real git: making its folder, first commit and
 * list entry, greeting the user, setting its merge permission and order, and removing it again.
 * The fixture adds a hostile git configuration to a home of the test's own, so each making in it
 * also runs against that. Most tests call one operation and then read the files it left, because
 * bots.json, the Claude settings and the git log are what later loads work from. Failures are
 * checked twice, by the message and by what stayed unchanged on disk.
 */
#include "bots/bot_making.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "account/account.h"
#include "bots/auto_merge.h"
#include "bots/bot_history.h"
#include "bots/chat_opening.h"
#include "bots_support.h"
#include "library/library_file.h"
#include "runtime/child_process.h"
#include "store/unfinished.h"

namespace nolm::bots {
namespace {

namespace fs = std::filesystem;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using testing::run;

// A git HOME whose global hook fails every commit and leaves a mark, whose
// excludes file hides AGENTS.md, and which signs every commit with a key
// that does not exist: a bot's history must see none of it.
class GitHome {
 public:
  // git reads the file named by GIT_CONFIG_GLOBAL in place of the .gitconfig in HOME, so that
  // variable is given a null value here; otherwise a value from the developer's shell could hide
  // the whole setup.
  GitHome() : env_("HOME", dir_.path().c_str()), config_("GIT_CONFIG_GLOBAL", nullptr) {
    const fs::path hooks = dir_ / "hooks";
    fs::create_directories(hooks);
    // The mark is made before the failing exit, so a commit that ran the hook is noticed even if
    // its failure was swallowed.
    write_file(hooks / "pre-commit",
               "#!/bin/sh\ntouch \"" + (dir_ / "hook-ran").string() + "\"\nexit 1\n");
    // git passes over a hook that is not executable, and then hook_ran would be false whatever the
    // code under test did.
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
    write_file(dir_ / "excludes", "AGENTS.md\n.gitignore\n");
    // The excludes file names exactly the two files that the start commit has to contain, so a
    // history that honoured it would lack them.
    write_file(dir_ / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() +
                                        "\n\texcludesFile = " + (dir_ / "excludes").string() +
                                        "\n[commit]\n\tgpgsign = true\n[user]\n\tsigningkey = "
                                        "NOSUCHKEY\n");
  }
  bool hook_ran() const { return fs::exists(dir_ / "hook-ran"); }

 private:
  // Members are built in this order and destroyed in reverse: the directory must exist before env_
  // takes its path, and it outlives both variables.
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv config_;
};

class BotMakingTest : public testing::BotsTest {
 protected:
  // GoogleTest builds a new fixture for each test, so a hook mark left by one test cannot be seen
  // by another.
  GitHome git_home_;
};

// The fraction is written in groups of three digits, as few as hold it exactly: 120 ms gives .120,
// and 123456700 ns needs all nine digits although its last two are zeros.
TEST(BotCreated, HasAZeroOffsetAndTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    nanoseconds fraction;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "2026-01-02T03:04:05+00:00"},
      {milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
      {microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
      {nanoseconds(123456700), "2026-01-02T03:04:05.123456700+00:00"},
      {nanoseconds(1), "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // The sum is in nanoseconds and converts to the clock's time_point only where system_clock
    // ticks that finely, as it does in libstdc++.
    EXPECT_EQ(format_bot_created(system_clock::time_point(base + c.fraction)), c.text);
  }
}

// Fields without a value are left out of the text instead of being written as null, and a whole
// hue such as 250 keeps its ".0".
TEST(BotsFile, AnEmptyListIsTwoBracketsAndHuesKeepAFraction) {
  EXPECT_EQ(bots_file_text({}), "[]");
  Bot bot{.id = "a", .name = "A", .path = "/b/a", .created = "t"};
  bot.avatar = BotAvatar{.shape = "nub", .hue = 250};
  EXPECT_EQ(bots_file_text({bot}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"path\": \"/b/a\",\n    "
            "\"created\": \"t\",\n    \"avatar\": {\n      \"shape\": \"nub\",\n      \"hue\": "
            "250.0\n    }\n  }\n]");
}

// A plain prefix test would put /d/bots/ab inside /d/bots/a. The folder counts as inside itself,
// doubled and closing slashes do not matter, and a relative path is never inside an absolute
// folder.
TEST(PathInFolder, ComparesWholeComponents) {
  struct Case {
    std::string folder, path;
    bool in;
  } cases[] = {
      {"/d/bots/a", "/d/bots/a", true},         {"/d/bots/a/", "/d/bots/a/memory/x.md", true},
      {"/d/bots/a", "/d/bots/ab", false},       {"/d/bots/a", "/d/bots", false},
      {"/d/bots/a", "/d//bots/a/memory", true}, {"/d/bots/a", "d/bots/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_folder(c.folder, c.path), c.in) << c.path;
}

// Both ends of the hue range are allowed, and a shape is trimmed and lowercased before it is
// looked up. NaN has its own case because it compares false with every number, so a check for
// below 0 or above 360 would let it through.
TEST(PickAvatar, ChecksWhatIsGivenAndDrawsTheRest) {
  struct Case {
    std::optional<std::string> shape;
    std::optional<double> hue;
    std::string shape_out, error;
  } cases[] = {
      {"  HexaGon ", 360, "hexagon", ""},
      {"nub", 0, "nub", ""},
      {"star", 10, "",
       "no shape \"star\" — try round, organic, boxy, capsule, nub, cloud, hexagon, sun, "
       "triangle"},
      {"sun", 360.5, "", "hue 360.5 is out of range — give degrees, 0 to 360"},
      {"sun", -1, "", "hue -1.0 is out of range — give degrees, 0 to 360"},
      {"sun", std::nan(""), "", "hue NaN is out of range — give degrees, 0 to 360"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> shape;
    if (c.shape) shape = *c.shape;
    auto avatar = pick_avatar(shape, c.hue);
    if (c.error.empty()) {
      ASSERT_TRUE(avatar) << avatar.error();
      EXPECT_EQ(avatar->shape, c.shape_out);
      // The hue comes back as given: 360 is not folded to 0.
      EXPECT_EQ(avatar->hue, *c.hue);
    } else {
      ASSERT_FALSE(avatar);
      EXPECT_EQ(avatar.error(), c.error);
    }
  }
  // Nothing given means both are drawn, the hue from these eight. Twenty draws are a sample, not a
  // proof.
  const std::vector<double> hues = {25, 50, 80, 145, 185, 250, 295, 340};
  for (int i = 0; i < 20; ++i) {
    auto drawn = pick_avatar(std::nullopt, std::nullopt);
    ASSERT_TRUE(drawn);
    // Feeding the drawn shape back in checks it against the accepted names without repeating that
    // list here.
    EXPECT_TRUE(pick_avatar(drawn->shape, std::nullopt)) << drawn->shape;
    EXPECT_NE(std::ranges::find(hues, drawn->hue), hues.end()) << drawn->hue;
  }
}

// A name that equals the login when case is ignored is only a guess, as with "ADA" and "ada"; one
// that says more is known, and its first word is used. Signs such as # and < are dropped, and an
// address is cut at the @, so "<>" and "@home" leave nothing. The login never stands in for a
// missing name.
TEST(AccountUserName, GuessesALoginAndKnowsAName) {
  struct Case {
    std::string name;
    std::optional<std::string> login;
    UserName::Kind kind;
    std::string out;
  } cases[] = {
      {"Ada Lovelace", "ada", UserName::Kind::Known, "Ada"},
      {"ADA", "ada", UserName::Kind::Guess, "ADA"},
      {"ada@example.com", "Ada", UserName::Kind::Guess, "ada"},
      {"# <Grace> Hopper", std::nullopt, UserName::Kind::Known, "Grace"},
      {"<>", "x", UserName::Kind::Unknown, ""},
      {"@home", std::nullopt, UserName::Kind::Unknown, ""},
  };
  for (const auto& c : cases) {
    account::NolmUser user;
    user.name = c.name;
    user.github_login = c.login;
    const UserName got = account_user_name(user);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.name, c.out) << c.name;
  }
}

TEST_F(BotMakingTest, ANewBotHasItsFolderAndOneStartCommitByTheBot) {
  auto bot = run(add_bot("  Ada  ", BotAvatar{.shape = "sun", .hue = 145}));
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_EQ(bot->name, "Ada");
  const fs::path folder = bot->path;
  EXPECT_EQ(folder, home() / "bots" / bot->id);
  EXPECT_EQ(read_file(folder / "AGENTS.md"), "");
  // CLAUDE.md only pulls in AGENTS.md, and the .gitignore keeps it out of the history.
  EXPECT_EQ(read_file(folder / "CLAUDE.md"), "@AGENTS.md\n");
  EXPECT_EQ(read_file(folder / ".gitignore"), "/CLAUDE.md\n");
  EXPECT_TRUE(fs::is_directory(folder / "memory"));
  EXPECT_TRUE(fs::is_directory(folder / "docs"));

  EXPECT_EQ(git_in(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // The %G? field is N for a commit without a signature, so the global gpgsign did not reach it.
  // The author is the bot itself, with an address made from its id.
  EXPECT_EQ(git_in(folder, {"log", "--format=%s|%an|%ae|%G?"}),
            "Start history|Ada|" + bot->id + "@bots.nolm.invalid|N");
  // The folders memory and docs are missing here because git tracks files, and both are still
  // empty.
  EXPECT_EQ(git_in(folder, {"ls-tree", "--name-only", "HEAD"}), ".gitignore\nAGENTS.md");
  EXPECT_FALSE(git_home_.hook_ran());

  // The list holds the bot as it was made, the default bot before it.
  const std::string file = read_file(home() / "bots.json");
  auto listed = run(read_bots_file());
  ASSERT_TRUE(listed);
  // Adding the first bot to an empty home also makes the default bot, which is why there are two
  // and why it stands in front.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().name, kDefaultBotName);
  EXPECT_EQ(listed->back(), *bot);
  // The file has to match the formatter byte for byte, so the checks below speak for the saved
  // file as well as for the formatter.
  EXPECT_EQ(file, bots_file_text(*listed));
  EXPECT_EQ(file.find("\"greeting\""), std::string::npos);
  EXPECT_EQ(file.find("\"autoMerge\""), std::string::npos);
  EXPECT_EQ(file.find("\"order\""), std::string::npos);
  EXPECT_NE(file.find("\"hue\": 145.0"), std::string::npos);
  EXPECT_TRUE(bot->created.ends_with("+00:00")) << bot->created;
}

TEST_F(BotMakingTest, RefusalsLeaveNothingBehind) {
  ASSERT_TRUE(run(add_bot("Ada", std::nullopt)));
  auto blank = run(add_bot(" \t ", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "a bot needs a name");
  // Names are compared trimmed and without regard to case, but the message repeats the name as it
  // was typed, less its blanks.
  auto taken = run(add_bot(" ADA ", std::nullopt));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "there is already a bot named \"ADA\"");
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(home() / "bots")) {
    if (entry.is_directory()) ++folders;
  }
  EXPECT_EQ(folders, 2u);  // the default bot's and Ada's
}

TEST_F(BotMakingTest, WithoutGitTheBotIsMadeAndTheFailureLogged) {
  // With PATH pointing at a folder that does not exist, git cannot be found. The bot is still
  // made: its history is an extra whose failure goes to the log, not to the caller.
  ScopedEnv path("PATH", (home() / "no-programs").c_str());
  ::testing::internal::CaptureStderr();
  auto bot = run(add_bot("Ada", std::nullopt));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_NE(log.find("[bot history] could not run git: "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(bot->path) / ".git"));
}

TEST_F(BotMakingTest, AFolderThatIsARepositoryAlreadyGetsNoStartCommit) {
  const fs::path folder = home() / "bots" / "x";
  fs::create_directories(folder);
  // A .git entry may be a file, as in a linked worktree, so any entry of that name has to count as
  // a repository. Its unchanged text shows that it was not set up anew.
  write_file(folder / ".git", "gitdir: /nowhere\n");
  write_file(folder / "a.md", "a");
  Bot bot{.id = "x", .name = "X", .path = folder.string(), .created = "t"};
  EXPECT_TRUE(run(start_bot_history(bot)));
  EXPECT_EQ(read_file(folder / ".git"), "gitdir: /nowhere\n");
}

// A making that a crash cut after the bot was listed: the next start gives
// a folder without ".git" its history, and leaves one where "init" ran as it
// is, as after a failed first commit (the next turn's commit takes the files).
TEST_F(BotMakingTest, AMakingCutAfterTheListingStartsOnlyAHistoryNotBegun) {
  struct Case {
    const char* name;
    bool initialised;
    std::string log;
  };
  for (const Case& c :
       {Case{"no history", false, "Start history|Ada"}, Case{"init ran", true, ""}}) {
    SCOPED_TRACE(c.name);
    // The bot of the first round is still listed in the second, and a second "Ada" would be
    // refused as taken.
    auto bot = run(add_bot(c.initialised ? "Ada2" : "Ada", std::nullopt));
    ASSERT_TRUE(bot) << bot.error();
    const fs::path folder = bot->path;
    // Taking .git away and writing the note again puts back the state a crash would leave: the bot
    // is listed, but its making is still noted as unfinished.
    fs::remove_all(folder / ".git");
    if (c.initialised) git_in(folder, {"init", "-q", "-b", "main"});
    nlohmann::json note = {{"id", bot->id}, {"folder", bot->path}};
    ASSERT_TRUE(run(store::note_unfinished("bot", note.dump())));
    run(undo_unmade_bots());
    EXPECT_EQ(fs::exists(folder / ".git"), true);
    // Counting commits works in a repository that has none, where git log would fail because HEAD
    // points at no commit. That is why the log is read only in the case that expects one.
    EXPECT_EQ(git_in(folder, {"rev-list", "--all", "--count"}), c.log.empty() ? "0" : "1");
    if (!c.log.empty()) EXPECT_EQ(git_in(folder, {"log", "--format=%s|%an"}), c.log);
    // The note is used up in both cases, so a further start does not take up the same making
    // again.
    EXPECT_TRUE(run(store::unfinished_notes("bot")).empty());
  }
}

TEST(HistoryCommitMessage, NamesThreeAndCountsTheRest) {
  EXPECT_EQ(default_commit_message({"a", "b", "c"}), "Update a, b, c");
  // Four names give the first three and "1 more"; with exactly three there is no count.
  EXPECT_EQ(default_commit_message({"a", "b", "c", "d"}), "Update a, b, c and 1 more");
}

TEST_F(BotMakingTest, ClaudeFilesAreAddedOnlyWhereNothingStands) {
  // A last line without a newline is ended first, so "node_modules" does not run into the new
  // rule. A line that already names CLAUDE.md, with or without the slash or blanks around it,
  // means that nothing is added.
  struct Case {
    std::optional<std::string> ignore;  // none: no .gitignore
    std::optional<std::string> ignore_after;
  } cases[] = {
      {std::nullopt, "/CLAUDE.md\n"},
      {"", "/CLAUDE.md\n"},
      {"node_modules", "node_modules\n/CLAUDE.md\n"},
      {"a\n  CLAUDE.md  \n", "a\n  CLAUDE.md  \n"},
      {"/CLAUDE.md", "/CLAUDE.md"},
      // Not text: left as it is, never replaced by the one line.
      {std::string("keep\xff\n", 6), std::string("keep\xff\n", 6)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder. The counter has moved on by the time a check fails, so the
    // number printed is one higher than the folder's.
    const fs::path folder = home() / ("f" + std::to_string(n++));
    fs::create_directories(folder);
    if (c.ignore) write_file(folder / ".gitignore", *c.ignore);
    ::testing::internal::CaptureStderr();
    run(ensure_claude_files(folder.string()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(folder / ".gitignore"), c.ignore_after) << n;
    // This picks out the case that is not valid text: of all the inputs, only that one is six
    // bytes long and ends in a newline. Leaving it alone must not be silent.
    if (c.ignore && !c.ignore->empty() && c.ignore->back() == '\n' && c.ignore->size() == 6) {
      EXPECT_NE(log.find("[bot instructions] "), std::string::npos) << log;
    }
    EXPECT_EQ(read_file(folder / "CLAUDE.md"), "@AGENTS.md\n");
  }

  // What already stands at CLAUDE.md stays, even a folder or a dangling link.
  const fs::path kept = home() / "kept";
  fs::create_directories(kept / "as-folder" / "CLAUDE.md");
  fs::create_directories(kept / "as-link");
  // A check that follows links would take this one for missing, and writing through it would then
  // create the file "nowhere" outside the bot's folder.
  fs::create_symlink(kept / "nowhere", kept / "as-link" / "CLAUDE.md");
  fs::create_directories(kept / "as-file");
  write_file(kept / "as-file" / "CLAUDE.md", "mine");
  for (const char* name : {"as-folder", "as-link", "as-file"}) {
    run(ensure_claude_files((kept / name).string()));
  }
  EXPECT_TRUE(fs::is_directory(kept / "as-folder" / "CLAUDE.md"));
  EXPECT_TRUE(fs::is_symlink(kept / "as-link" / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(kept / "nowhere"));
  EXPECT_EQ(read_file(kept / "as-file" / "CLAUDE.md"), "mine");
}

TEST_F(BotMakingTest, AnUnreadableGitignoreIsLeftAlone) {
  // One that cannot be read even by root: a folder where the file would be.
  const fs::path as_folder = home() / "d";
  fs::create_directories(as_folder / ".gitignore");
  ::testing::internal::CaptureStderr();
  // The path exists but cannot be read as a file. Taking that for a missing .gitignore would lead
  // to writing a new one over whatever is there.
  run(ensure_claude_files(as_folder.string()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(as_folder / ".gitignore"));
  EXPECT_TRUE(fs::is_empty(as_folder / ".gitignore"));
  EXPECT_NE(log.find("[bot instructions] "), std::string::npos) << log;
  if (::geteuid() == 0) return;  // root reads every file
  const fs::path folder = home() / "f";
  fs::create_directories(folder);
  write_file(folder / ".gitignore", "secret\n");
  // With no permission bits the file is there but unreadable. They are put back below so that the
  // test itself can compare the text.
  fs::permissions(folder / ".gitignore", fs::perms::none);
  run(ensure_claude_files(folder.string()));
  fs::permissions(folder / ".gitignore", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(folder / ".gitignore"), "secret\n");
}

TEST_F(BotMakingTest, TheDefaultBotIsMadeOnceUnderTwoRacingLoads) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both =
      run([]() -> asio::awaitable<std::pair<Result<std::vector<Bot>>, Result<std::vector<Bot>>>> {
        // Both loads start on a home without bots, and && waits for the two of them. Each must
        // succeed, yet only one default bot may come out of it.
        auto [a, b] = co_await (load_bots() && load_bots());
        co_return std::pair{std::move(a), std::move(b)};
      }());
  ASSERT_TRUE(both.first) << both.first.error();
  ASSERT_TRUE(both.second) << both.second.error();
  auto listed = run(read_bots_file());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Bot& first = listed->front();
  EXPECT_EQ(first.name, "Nolm Bot");
  EXPECT_EQ(first.avatar, (BotAvatar{.shape = "nub", .hue = 250}));
  EXPECT_EQ(first.welcome, greeting_text("Nolm Bot", std::nullopt));
  EXPECT_TRUE(fs::exists(home() / "bots" / ".nolm-bot-made"));
  // Loading again, and loading after the marker is gone, make no other.
  ASSERT_TRUE(run(load_bots()));
  // The marker records that the default bot was made once. With the marker gone, the bot that is
  // still listed has to be enough to prevent a second.
  fs::remove(home() / "bots" / ".nolm-bot-made");
  ASSERT_TRUE(run(load_bots()));
  EXPECT_EQ(run(read_bots_file())->size(), 1u);
}

// The three rounds load the same bot while more becomes known about the user. The greeting is
// worked out at each load, so it changes although bots.json does not hold it.
TEST_F(BotMakingTest, TheGreetingFollowsWhatIsKnownOfTheUser) {
  const std::string hello =
      " I'm Nolm Bot, your new assistant for everything you build. I can start and keep track of "
      "work across your projects.";
  auto unknown = run(load_bots());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->front().greeting,
            (std::vector<std::string>{"Hi!" + hello, "What should I call you?"}));

  // The name "grace" and the login "Grace" differ only in case, so the name is a guess and the
  // greeting asks about it.
  write_file(home() / "account.json",
             R"({"token":"t","site":"https://x.invalid","user":{"id":"u","name":"grace",)"
             R"("email":"g@x.invalid","username":null,"githubLogin":"Grace","image":null}})");
  ::chmod((home() / "account.json").c_str(), 0600);
  auto guessed = run(load_bots());
  ASSERT_TRUE(guessed);
  EXPECT_EQ(
      guessed->front().greeting,
      (std::vector<std::string>{"Hi!" + hello, "Should I call you grace, or something else?"}));

  // The saved name wins over the account's guess. Its blank first line is skipped and its signs
  // are dropped, which leaves "Ada"; with a known name there is nothing to ask, so only one line
  // remains.
  write_file(home() / "bots" / ".user-name", "\n# <Ada>\n");
  auto known = run(load_bots());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->front().greeting, (std::vector<std::string>{"Hi Ada!" + hello}));
  // Worked out, never written back.
  EXPECT_EQ(read_file(home() / "bots.json").find("greeting"), std::string::npos);
}

TEST_F(BotMakingTest, AutoMergeIsReadFromTheClaudeSettingsOfClaudeBots) {
  ASSERT_TRUE(run(make_first_bot()));
  auto claude = run(add_bot("Claude", std::nullopt));
  auto codex = run(add_bot("Codex", std::nullopt));
  auto fresh = run(add_bot("Fresh", std::nullopt));
  ASSERT_TRUE(claude && codex && fresh);
  // The agent a bot runs on is taken from its chats in the index, so each of these two gets one;
  // Fresh has none.
  auto chat = item("c1", claude->path);
  auto codex_chat = item("c2", codex->path);
  codex_chat.harness = records::HarnessKind::Kind::Codex;
  index({chat, codex_chat});
  ASSERT_TRUE(run(set_bot_auto_merge("Claude", true)));
  // Even a stored true does not make the Codex bot's permission.
  auto stored = run(read_bots_file());
  // A stored true on every bot, and an allow rule in the Codex bot's folder below, are both bait:
  // neither may show up in what load_bots reports.
  for (Bot& bot : *stored) bot.auto_merge = true;
  write_bots_json(bots_file_text(*stored));
  fs::create_directories(fs::path(codex->path) / ".claude");
  write_file(fs::path(codex->path) / ".claude" / "settings.local.json",
             R"j({"permissions":{"allow":["Bash(gh pr merge:*)"]}})j");

  auto listed = run(load_bots());
  ASSERT_TRUE(listed);
  std::map<std::string, std::optional<bool>> merge;
  for (const Bot& bot : *listed) merge[bot.name] = bot.auto_merge;
  // The three answers differ: true is a rule found in the settings, no value means that the agent
  // has no such permission, and false means that it could have one but no rule is there.
  EXPECT_EQ(merge["Claude"], true);
  EXPECT_EQ(merge["Codex"], std::nullopt);
  EXPECT_EQ(merge["Fresh"], false);
}

TEST_F(BotMakingTest, TheMergeRulesAreWrittenOnceAndRefusedWhereTheyCannotBe) {
  auto bot = run(add_bot("Ada", std::nullopt));
  ASSERT_TRUE(bot);
  const fs::path settings = fs::path(bot->path) / ".claude" / "settings.local.json";
  // Neither the .claude folder nor the file needs to exist beforehand. Turning merging on writes
  // two rules: one allows merges, the other denies those that use --admin.
  ASSERT_TRUE(run(set_bot_auto_merge(bot->id, true)));
  const std::string on =
      "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(gh pr merge:*)\"\n    ],\n    "
      "\"deny\": [\n      \"Bash(gh pr merge *--admin*)\"\n    ]\n  }\n}\n";
  EXPECT_EQ(read_file(settings), on);
  // A name in any case works as well as the id, and turning on what is already on adds no second
  // copy of a rule.
  ASSERT_TRUE(run(set_bot_auto_merge("ada", true)));
  EXPECT_EQ(read_file(settings), on);

  write_file(
      settings,
      R"j({"z":1,"permissions":{"allow":["Bash(gh pr merge:*)","Read","Bash(gh pr merge:*)"],"deny":[]}})j");
  // Turning it off removes both copies of the merge rule and keeps the user's "Read" and the
  // unrelated key z. Keys are written back in sorted order, so z moves to the end.
  ASSERT_TRUE(run(set_bot_auto_merge(bot->id, false)));
  EXPECT_EQ(read_file(settings),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ],\n    \"deny\": "
            "[]\n  },\n  \"z\": 1\n}\n");

  struct Case {
    std::string file, error;
  } cases[] = {
      {R"({"permissions":[]})", "`permissions` in the bot's Claude settings is not an object"},
      // A key that stands with null is there: only a missing one is made.
      {R"({"permissions":null})", "`permissions` in the bot's Claude settings is not an object"},
      {R"({"permissions":{"deny":null}})",
       "`permissions.deny` in the bot's Claude settings is not a list"},
      {R"({"permissions":{"allow":"x"}})",
       "`permissions.allow` in the bot's Claude settings is not a list"},
      {"[1]", settings.string() + " is not a JSON object"},
  };
  // Settings of an unexpected form belong to the user, so the call is refused and the file must
  // stay exactly as it was.
  for (const auto& c : cases) {
    write_file(settings, c.file);
    auto refused = run(set_bot_auto_merge(bot->id, true));
    ASSERT_FALSE(refused) << c.file;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(read_file(settings), c.file);
  }

  // A settings file that cannot be read is named once, with the bare cause.
  fs::remove(settings);
  // A folder in place of the file gives a read error even for root, which permission bits would
  // not.
  fs::create_directory(settings);
  auto unreadable = run(set_bot_auto_merge(bot->id, true));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "reading " + settings.string() + ": Is a directory");
  fs::remove(settings);

  auto chat = item("c1", bot->path);
  // A Codex chat makes this a Codex bot. Turning merging on is then refused, while turning it off
  // still succeeds.
  chat.harness = records::HarnessKind::Kind::Codex;
  index({chat});
  fs::remove(settings);
  auto codex = run(set_bot_auto_merge(bot->id, true));
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error(), "Ada's agent has no way to allow merging on its own");
  EXPECT_TRUE(run(set_bot_auto_merge(bot->id, false)));
}

TEST_F(BotMakingTest, AnUnchangedOrderWritesNothingAndEmitsNothing) {
  auto a = run(add_bot("A", std::nullopt));
  auto b = run(add_bot("B", std::nullopt));
  ASSERT_TRUE(a && b);
  events::EventSink sink;
  events::EventCapture capture(sink);
  // The id that no bot has is skipped without an error, and the whole call emits one event, not
  // one for each entry.
  ASSERT_TRUE(run(set_bot_order({{a->id, 2}, {"nobody", 1}}, sink)));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].name, "bots_changed");
  EXPECT_EQ(capture.events()[0].payload, "null");
  // Both the time and the text are kept: a rewrite with equal text would show only in the time.
  const auto stamp = fs::last_write_time(home() / "bots.json");
  const std::string text = read_file(home() / "bots.json");
  ASSERT_TRUE(run(set_bot_order({{a->id, 2}}, sink)));
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(fs::last_write_time(home() / "bots.json"), stamp);
  EXPECT_EQ(read_file(home() / "bots.json"), text);
  auto listed = run(read_bots_file());
  for (const Bot& bot : *listed)
    EXPECT_EQ(bot.order, bot.id == a->id ? std::optional<int64_t>(2) : std::nullopt);

  // A file that does not parse is the answer, with nothing emitted.
  nolm::testing::write_file(home() / "bots.json", "{");
  // The broken file has to be reported before anything is emitted, or listeners would reload a
  // list that did not change.
  auto broken = run(set_bot_order({{a->id, 3}}, sink));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("could not parse ")) << broken.error();
  EXPECT_EQ(capture.events().size(), 1u);
}

BotStep does_nothing() {
  return [](Bot) -> asio::awaitable<Result<>> { co_return Result<>{}; };
}
// The steps run in the order of the fields: stop the chats, drop the routines, forget the library.
BotRemovalSteps no_steps() { return {does_nothing(), does_nothing(), does_nothing()}; }
BotStep forgets_library() {
  // The bot is taken by value because a coroutine keeps its parameters in its own frame; a
  // reference could dangle once the coroutine is suspended.
  return [](Bot bot) -> asio::awaitable<Result<>> {
    co_return co_await library::forget_bot_library(bot.id);
  };
}

TEST_F(BotMakingTest, RemovalStopsChatsFirstAndTakesOnlyTheBotsLibraryAndFolder) {
  auto ada = run(add_bot("Ada", std::nullopt));
  auto bea = run(add_bot("Bea", std::nullopt));
  ASSERT_TRUE(ada && bea);
  const std::string item = R"({"id":"l1","kind":"link","target":"https://a.org","added":"t"})";
  // Three entries: Ada's, which must go, Bea's, which must stay together with its empty pinned
  // list, and one for "old" without items, which is dropped when the file is rewritten.
  write_file(home() / "library.json", "{\"" + ada->id + "\":{\"items\":[" + item + "]},\"" +
                                          bea->id + "\":{\"items\":[" + item +
                                          "],\"pinned\":[]},\"old\":{\"items\":[]}}");
  std::vector<std::string> steps;
  BotRemovalSteps record{
      [&](Bot bot) -> asio::awaitable<Result<>> {
        steps.push_back("stop " + bot.id);
        co_return Result<>{};
      },
      [&](Bot bot) -> asio::awaitable<Result<>> {
        // The record is gone by then.
        auto listed = co_await read_bots_file();
        // The count of 2 is the default bot and Bea. It shows that Ada's record was already off
        // the list when this step ran.
        steps.push_back("routines " + bot.id + " " + std::to_string(listed->size()));
        co_return Result<>{};
      },
      forgets_library()};
  ASSERT_TRUE(run(remove_bot(ada->id, record)));
  EXPECT_EQ(steps, (std::vector<std::string>{"stop " + ada->id, "routines " + ada->id + " 2"}));
  EXPECT_FALSE(fs::exists(ada->path));
  EXPECT_TRUE(fs::exists(bea->path));
  EXPECT_EQ(
      nlohmann::json::parse(read_file(home() / "library.json")),
      nlohmann::json::parse("{\"" + bea->id + "\":{\"items\":[" + item + "],\"pinned\":[]}}"));
  auto listed = run(read_bots_file());
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::ranges::count(*listed, ada->id, &Bot::id), 0);
  // An id no bot has changes nothing.
  const std::string before = read_file(home() / "bots.json");
  // Success without a single step: steps stays at two entries, so not even the stop is tried for
  // an unknown id.
  EXPECT_TRUE(run(remove_bot("nobody", record)));
  EXPECT_EQ(steps.size(), 2u);
  EXPECT_EQ(read_file(home() / "bots.json"), before);
}

TEST_F(BotMakingTest, AFailedStopKeepsTheBotAndLaterFailuresOnlyLog) {
  auto ada = run(add_bot("Ada", std::nullopt));
  ASSERT_TRUE(ada);
  BotRemovalSteps refuse{[](Bot) -> asio::awaitable<Result<>> {
                           co_return std::unexpected("could not save the index");
                         },
                         does_nothing(), forgets_library()};
  // Stopping the chats is the one step that can still call the removal off, because it comes
  // before the record is taken from the list.
  auto kept = run(remove_bot(ada->id, refuse));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "could not save the index");
  EXPECT_TRUE(fs::exists(ada->path));
  EXPECT_EQ(std::ranges::count(*run(read_bots_file()), ada->id, &Bot::id), 1);

  // This makes the library step fail as well. The removal must still finish, log each failure
  // under its own tag, and leave the broken file as it is, since rewriting it would lose the other
  // bots' entries.
  write_file(home() / "library.json", "{broken");
  BotRemovalSteps failing{does_nothing(),
                          [](Bot) -> asio::awaitable<Result<>> {
                            co_return std::unexpected("could not parse routines.json");
                          },
                          forgets_library()};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(remove_bot(ada->id, failing)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[routines] could not parse routines.json"), std::string::npos) << log;
  EXPECT_NE(log.find("[library] could not parse "), std::string::npos) << log;
  EXPECT_EQ(read_file(home() / "library.json"), "{broken");
  EXPECT_FALSE(fs::exists(ada->path));
}

TEST_F(BotMakingTest, RemovalDeletesNothingOutsideTheBotsFolder) {
  ASSERT_TRUE(run(make_first_bot()));
  const fs::path bots = home() / "bots";
  const fs::path outside = home() / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "keep" / "file", "x");
  // One link leads out of the bots folder directly, and the other sits inside a folder that will
  // be deleted. Following either while deleting would take the file in "outside".
  fs::create_symlink(outside, bots / "link");
  fs::create_directories(bots / "real");
  fs::create_symlink(outside / "keep", bots / "real" / "inner-link");
  const std::vector<std::string> paths = {
      bots.string(),                       // the bots folder itself
      bots.string() + "/",                 //
      (bots / ".." / "outside").string(),  // out and back
      (bots / "link" / "keep").string(),   // through a link to a folder outside
      (bots / "link").string(),            // the link itself goes, not what it points at
      outside.string(),                    // elsewhere altogether
      (bots / "real").string(),            // inside: goes, but not what its link points at
  };
  int n = 0;
  for (const auto& path : paths) {
    auto list = run(read_bots_file());
    // The fields are filled from left to right, so the counter has already moved on for the name:
    // the first bot is odd0 and is called Odd1.
    Bot odd{.id = "odd" + std::to_string(n++),
            .name = "Odd" + std::to_string(n),
            .path = path,
            .created = "t"};
    list->push_back(odd);
    // The entry is written straight into the file because add_bot chooses the folder itself and
    // could not produce these paths.
    write_bots_json(bots_file_text(*list));
    // Removal succeeds for each path, even where the folder is left alone: the bot goes from the
    // list, and only the deletion is held back.
    ASSERT_TRUE(run(remove_bot(odd.id, no_steps()))) << path;
    EXPECT_EQ(read_file(outside / "keep" / "file"), "x") << path;
    // The marker lies directly in the bots folder, so it would be gone if the first two paths had
    // been deleted as they stand.
    EXPECT_TRUE(fs::exists(bots / ".nolm-bot-made")) << path;
  }
  EXPECT_FALSE(fs::exists(bots / "real"));
  // symlink_status looks at the link itself. A plain exists would follow it to "outside", which is
  // still there, and report the link as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bots / "link")));
  EXPECT_TRUE(fs::exists(home() / "bots.json"));
}

// On a full disk the bot's folder can be made and its empty AGENTS.md
// written, but not the list that names it: the failed bot leaves no folder.
// The data directory is a small tmpfs in a mount namespace of a process of
// its own, which has no other thread when it enters the namespace, so the
// runtime's threads all see the tmpfs.
TEST(BotMakingDeathTest, ABotThatCannotBeMadeOnAFullDiskLeavesNothing) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  // In this style the child runs the test binary afresh instead of going on from a fork, so it
  // starts without threads left from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    std::string faults;
    // Faults are gathered as text because a failed EXPECT inside the child would not reach the
    // parent, which sees only the exit code and stderr.
    auto expect = [&faults](bool holds, const std::string& what) {
      if (!holds) faults += what + "\n";
    };
    // _Exit runs no destructors and need not flush streams, so stderr is flushed by hand. Codes 2
    // to 4 tell a failed setup from a failed check, which is 1.
    auto leave = [&faults](int code) {
      std::fputs(faults.c_str(), stderr);
      std::fflush(stderr);
      std::_Exit(code);
    };
    // unshare moves only the calling thread into the new namespace, so a thread that already
    // existed would go on seeing the old mounts.
    if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) != 1)
      leave(2);
    // Making every mount private keeps the tmpfs from spreading back to the namespace the child
    // came from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      leave(3);
    {
      TempDir home;
      // Four megabytes leave room for the first bots and are still filled quickly.
      if (::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) leave(4);
      ScopedEnv env("NOLM_HOME", home.path().c_str());
      // The store may have settled on a data directory earlier, so it has to look at NOLM_HOME
      // again.
      store::forget_data_dir_for_tests();
      auto folders = [&home] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(home / "bots"))
          names.insert(e.path().filename().string());
        return names;
      };
      // This first bot proves that the setup works and creates the default bot and the list, so
      // the later failure can only come from the full disk.
      auto made = run(add_bot("Ada", std::nullopt));
      expect(made.has_value(), "a bot on a disk with room: " + (made ? "" : made.error()));
      const std::set<std::string> before = folders();
      const std::string list = read_file(home / "bots.json");
      // Every page taken.
      int fd = ::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string page(4096, 'x');
      // Whole pages are written until one fails, then single bytes take what is left, so that no
      // write needing a new page can succeed. Folders and empty files can still be created.
      while (::write(fd, page.data(), page.size()) > 0) {
      }
      while (::write(fd, "x", 1) > 0) {
      }
      ::close(fd);

      auto full = run(add_bot("Bea", std::nullopt));
      expect(!full, "a bot was made on a full disk");
      if (!full) {
        expect(full.error().find("No space left on device") != std::string::npos, full.error());
      }
      // The new folder was made before the list could be saved, so equal names here mean that it
      // was taken away again.
      expect(folders() == before, "the failed bot left a folder");
      expect(read_file(home / "bots.json") == list, "the list changed");
      ::umount2(home.path().c_str(), MNT_DETACH);
    }
    // Leaving only after the block lets the temporary home and the variable be cleaned up first,
    // which _Exit would skip.
    leave(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolm::bots
