// The nolm client against the real headless server: the browser from inside a
// session, filing a picture and a recording, sharing a dev server, and the
// bot, routine and Library commands on bots the client makes.
#include "cli_server_fixture.h"

#include "support/temp_dir.h"

namespace nolm::server {
namespace {

// Adds to the shared fixture a quick way to get a live session; the fixture starts a fresh server
// and scratch folder for each test, so sessions and bots made in one test never show up in
// another. A test passes the id to `nolm()` to run a command as if from inside that session, and
// leaves it out to run as from a plain shell.
class CliMediaBots : public CliServer {
 protected:
  // The id is the first line of standard output. The status is checked with EXPECT because gtest's
  // ASSERT macros need a function returning void, so after a failed start the caller still gets
  // whatever was printed, perhaps an empty string.
  std::string session() {
    NolmRun made = nolm({"session", "new", "--no-worktree", "hello"});
    EXPECT_EQ(made.status, 0) << made.err << server_->stderr_text();
    return made.out.substr(0, made.out.find('\n'));
  }
};

TEST_F(CliMediaBots, TheBrowserAnswersFromTheHeadlessBackend) {
  const std::string id = session();
  // The first list spells out its type so that the loop can deduce one; the second converts to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"browser", "snapshot", "-i"},
                                        {"browser", "get", "url", "--json"}}) {
    NolmRun run = nolm(args, id);
    EXPECT_EQ(run.status, 1) << args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "nolm: you have no tab open in this session's browser; `nolm browser open <url>` "
              "first\n");
  }
}

TEST_F(CliMediaBots, APictureAndARecordingAreFiledWithTheirBytes) {
  const std::string id = session();
  // The lengths are passed because the bytes are binary: without the 4, the recording's prefix
  // would end at its first NUL and come out empty.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + "recording bytes";
  nolm::testing::write_file(plain_ / "shot.png", png);
  nolm::testing::write_file(plain_ / "clip.mp4", mp4);
  struct Case {
    std::vector<std::string> args;
    std::string bytes;
  };
  for (const auto& c : {Case{{"image", "add", "shot.png"}, png},
                        Case{{"video", "add", "clip.mp4", "login flow"}, mp4}}) {
    NolmRun run = nolm(c.args, id, plain_);
    ASSERT_EQ(run.status, 0) << run.err << server_->stderr_text();
    // This has to stop the test on empty output, or `size() - 1` below would wrap around.
    ASSERT_TRUE(run.out.ends_with("\n")) << run.out;
    const fs::path filed = run.out.substr(0, run.out.size() - 1);
    EXPECT_EQ(run.out, filed.string() + "\n");
    // Each session's media have a folder of their own.
    EXPECT_EQ(filed.parent_path(), fs::canonical(home_) / "browser" / "recordings" / id) << filed;
    EXPECT_EQ(nolm::testing::slurp(filed), c.bytes);
  }
  // The session is valid here, so only the absent file can be at fault.
  NolmRun missing = nolm({"video", "add", "missing.mov"}, id, plain_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "nolm: missing.mov: No such file or directory (os error 2). A video made on another "
            "machine has to be copied here first.\n");
  // Now the file exists and the session is left out, so the refusal is about the session alone.
  NolmRun outside = nolm({"image", "add", "shot.png"}, std::nullopt, plain_);
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err,
            "nolm: which session? Pass --session <id>, or run this from inside a Nolm session.\n");
}

TEST_F(CliMediaBots, OnlyTheSessionsOwnDevServersAreShared) {
  const std::string id = session();
  const std::string refused =
      "nolm: nothing in this session is serving port 5173. Only the session's own dev servers can "
      "be shared.\n";
  // With and without the verb `start`, the answer must be the same; the argument count, 3 or 2,
  // tells which spelling failed.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"share", "start", "5173"}, {"share", "5173"}}) {
    NolmRun run = nolm(args, id);
    EXPECT_EQ(run.status, 1) << args.size();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refused);
  }
  // The sentence for people goes to standard error, so a script reading standard output gets
  // nothing; with `--json` it gets an empty array instead.
  NolmRun listed = nolm({"share", "ls"}, id);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "Nothing shared.\n");
  NolmRun json = nolm({"share", "ls", "--all", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  // A command line that can't be understood exits with 2, unlike the 1 of a request the server
  // turns down.
  NolmRun no_verb = nolm({"share", "--session", id});
  EXPECT_EQ(no_verb.status, 2);
  EXPECT_NE(no_verb.err.find("name a verb: start, stop or ls"), std::string::npos) << no_verb.err;
}

TEST_F(CliMediaBots, BotsAreMadeMessagedAndGiveRoutinesAndALibrary) {
  NolmRun made = nolm({"bot", "new", "Ada", "--colour", "teal", "--shape", "sun"});
  ASSERT_EQ(made.status, 0) << made.err << server_->stderr_text();
  const std::string ada = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(made.out, ada + "\n");
  EXPECT_EQ(made.err,
            "Made \"Ada\". Its chat starts with the first message: `nolm bot send \"Ada\" "
            "\"<message>\"`.\n");
  NolmRun second = nolm({"bot", "new", "Grace"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string grace = second.out.substr(0, second.out.find('\n'));

  // Parsing without exceptions turns bad output into a discarded value, which the array check then
  // reports.
  json bots = json::parse(nolm({"bot", "ls", "--json"}).out, nullptr, false);
  ASSERT_TRUE(bots.is_array()) << bots;
  // Without this flag the loop would pass silently if Ada were not listed.
  bool found = false;
  for (const auto& bot : bots) {
    if (bot["id"] != ada) continue;
    found = true;
    // The colour given by name comes back as a number: teal is hue 185.
    EXPECT_EQ(bot["hue"], 185.0);
    EXPECT_EQ(bot["shape"], "sun");
    EXPECT_TRUE(fs::is_directory(bot["path"].get<std::string>())) << bot;
  }
  EXPECT_TRUE(found) << bots;

  // The first message starts the bot's chat, a turn that runs a while; the
  // next waits for it.
  NolmRun sent = nolm({"bot", "send", "Ada", "slow 4000"});
  ASSERT_EQ(sent.status, 0) << sent.err << server_->stderr_text();
  EXPECT_EQ(sent.out, "Sent to bot \"Ada\" (" + ada + ").\n");
  EXPECT_EQ(sent.err, "");
  NolmRun queued;
  // Each try sends another real message, until one arrives while the first turn is still running.
  // `queued` lives outside the lambda so that the last answer can be checked afterwards.
  ASSERT_TRUE(eventually([&] {
    queued = nolm({"bot", "send", ada, "and then this"});
    return queued.status == 0 && queued.out.starts_with("Queued");
  })) << queued.out
      << queued.err;
  EXPECT_EQ(queued.out, "Queued for bot \"Ada\" (" + ada + ").\n");
  EXPECT_EQ(queued.err, "It is mid-turn and will pick it up.\n");

  NolmRun routine =
      nolm({"bot", "routine", "add", "PR watch", "check the PRs", "--every", "2h", "--bot", "Ada"});
  ASSERT_EQ(routine.status, 0) << routine.err;
  const std::string routine_id = routine.out.substr(0, routine.out.find('\n'));
  EXPECT_EQ(routine.out, routine_id + "\n");
  // Only the start is compared, since the time of the next run changes.
  EXPECT_TRUE(routine.err.starts_with("Made \"PR watch\", every 2h. Next run ")) << routine.err;
  NolmRun routines = nolm({"bot", "routine", "ls", "--bot", "Ada"});
  EXPECT_EQ(routines.status, 0) << routines.err;
  EXPECT_TRUE(routines.out.starts_with(routine_id + "  ")) << routines.out;
  EXPECT_NE(routines.out.find("  PR watch  (next "), std::string::npos) << routines.out;
  // A routine can be named by its id, as here, or by its title, as in the removal below.
  NolmRun paused = nolm({"bot", "routine", "pause", routine_id});
  EXPECT_EQ(paused.err, "Paused \"PR watch\".\n") << paused.err;
  NolmRun gone = nolm({"bot", "routine", "rm", "PR watch"});
  EXPECT_EQ(gone.err, "Deleted \"PR watch\".\n") << gone.err;

  nolm::testing::write_file(plain_ / "report.md", "# Report\n");
  // The relative name is resolved against the working directory, and the full path is what gets
  // filed and printed. `plain_` was made canonical in `SetUp`, so the strings match exactly.
  NolmRun filed =
      nolm({"bot", "library", "add", "report.md", "--bot", "Grace"}, std::nullopt, plain_);
  ASSERT_EQ(filed.status, 0) << filed.err;
  EXPECT_EQ(filed.err, "Filed " + (plain_ / "report.md").string() + " in Grace's Library.\n");
  NolmRun library = nolm({"bot", "library", "ls", "--bot", grace});
  EXPECT_EQ(library.status, 0) << library.err;
  EXPECT_NE(library.out.find("  " + (plain_ / "report.md").string()), std::string::npos)
      << library.out;
  // The same relative name, run from the same folder, leads back to the filed path.
  NolmRun taken =
      nolm({"bot", "library", "rm", "report.md", "--bot", "Grace"}, std::nullopt, plain_);
  EXPECT_EQ(taken.err, "Took " + (plain_ / "report.md").string() + " out of the Library.\n")
      << taken.err;

  NolmRun renamed = nolm({"bot", "rename", "Grace", "Hopper"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "");
  EXPECT_EQ(renamed.err, "Renamed it \"Hopper\".\n");
  // Removal by the new name shows that the rename took hold.
  NolmRun removed = nolm({"bot", "rm", "Hopper"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "Deleted \"Hopper\".\n");
  // Repeating the removal must fail, as the name no longer belongs to a bot.
  NolmRun unknown = nolm({"bot", "rm", "Hopper"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("nolm: ")) << unknown.err;
}

}  // namespace
}  // namespace nolm::server
