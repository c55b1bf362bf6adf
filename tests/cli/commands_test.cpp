// The `nolm` program against a fake app: the root and its exit statuses,
// the --machine rule, and starting, listing and messaging sessions, with the
// request each run sends and what it prints on which stream.

#include <gtest/gtest.h>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// Runs the program once per command line and compares its exit status, standard output, standard
// error and the request text with exact strings. A test first calls serve() with the one answer
// the fake app is to give, then nolm() with the words of the line and any environment, and last
// requests() for what arrived. Requests add up over the runs under one serve(), and a new serve()
// starts the record again, so a test that counts them must mind where it last served. The order of
// the JSON keys and the closing newline are part of what is held.
const std::string kSent = R"({"status":"sent","queued":false})";

// Asking for help or the version is a success on standard output. Giving too few words is an
// error: the same kind of help goes to standard error with status 2, and standard output stays
// empty so that a pipe receives nothing.
TEST_F(Cli, TheRoot) {
  serve(kSent);
  auto bare = nolm({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Run and manage Nolm sessions."), std::string::npos) << bare.err;

  auto version = nolm({"--version"});
  EXPECT_EQ(version.status, 0);
  // Compared as a whole, final newline included, so this string and the one for -V must change
  // together with the program's version.
  EXPECT_EQ(version.out, "nolm 0.22.1\n");
  EXPECT_EQ(nolm({"-V"}).out, "nolm 0.22.1\n");
  EXPECT_EQ(nolm({"session", "-V"}).status, 2);  // the root alone has a version

  // The long help names the visible commands and none of the hidden ones.
  auto help = nolm({"--help"});
  EXPECT_EQ(help.status, 0);
  // Three paragraphs, the last saying what must run.
  EXPECT_NE(help.out.find("Run and manage Nolm sessions.\n\nNolm runs coding agents in parallel, "
                          "one session per piece of work. This creates those sessions from the "
                          "command line, so an agent in one session can fan work out into "
                          "several.\n\nRequires the Nolm app to be running.\n"),
            std::string::npos)
      << help.out;
  // A command's row in the help starts on a new line with two spaces and has a space after the
  // name. Searching for that whole shape keeps the same word inside a sentence from counting as a
  // row.
  for (const char* shown : {"session", "completion", "skill", "login"})
    EXPECT_NE(help.out.find(std::string("\n  ") + shown + " "), std::string::npos) << shown;
  // The space after the name matters most here: without it "serve" would be found in a row for
  // "server", and the check for a hidden command would fail on a visible one.
  for (const char* hidden : {"upload", "new", "ls", "send", "setup", "serve", "service", "tunnel"})
    EXPECT_EQ(help.out.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  auto server_help = nolm({"server", "--help"});
  EXPECT_NE(server_help.out.find("\n  pair "), std::string::npos);
  // The group is missing from this page yet still works when typed, as the run of "server
  // assistant" among the groups below shows.
  EXPECT_EQ(server_help.out.find("\n  assistant "), std::string::npos);
  EXPECT_NE(nolm({"help", "session", "new"}).out.find("--no-worktree"), std::string::npos);
  // A group's help lists its subcommands, those the line does not name too.
  EXPECT_NE(nolm({"help", "session"}).out.find("\n  rename "), std::string::npos);
  // A command that takes words of its own has "help" beside its subcommands.
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"share", "help"}, {"help", "share"}}) {
    auto shown = nolm(line);
    EXPECT_EQ(shown.status, 0) << line[0];
    EXPECT_NE(shown.out.find("\n  start "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\n  help "), std::string::npos) << shown.out;
  }

  // A command with subcommands given none shows its help, all of them
  // listed, as an error; hidden groups list their "help" as the others do.
  const std::vector<std::pair<std::vector<std::string>, std::string>> groups = {
      {{"session"}, "new"},
      {{"bot", "routine"}, "pause"},
      {{"service"}, "status"},
      {{"server", "assistant"}, "revoke"}};
  // The second value is one subcommand that must have a row of its own: for "bot routine" it is
  // "pause", looked for as a line break, two spaces, "pause" and a space.
  for (const auto& [group, listed] : groups) {
    auto run = nolm(group);
    EXPECT_EQ(run.status, 2) << group.back();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: nolm"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n  " + listed + " "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n  help "), std::string::npos) << run.err;
  }
  // Covers all the runs of this test. The fake app was ready to answer from the start, so a
  // command that did send something would have left a request here.
  EXPECT_TRUE(requests().empty());
}

// A line that cannot be understood is turned down with status 2 before the app hears of it. The
// refusals of the --machine rule, in the next test, leave with status 1 instead.
TEST_F(Cli, UsageErrorsSendNothing) {
  serve(kSent);
  // The line, and what the refusal names where that is worth holding.
  const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
      {{"session", "new"}, ""},  // no prompt
      {{"session", "new", "p", "--no-worktree", "--base", "main"}, "--no-worktree excludes --base"},
      {{"session", "new", "p", "--no-worktree", "--from", "main"}, "--no-worktree excludes --from"},
      {{"session", "new", "p", "--from", "main", "--base", "main"}, "--base excludes --from"},
      {{"session", "new", "p", "--model", "a", "--model", "b"}, ""},
      {{"session", "new", "p", "--bogus"}, ""},
      {{"session", "send", "s1"}, ""},
      {{"session", "frobnicate"}, ""},
      {{"session", "ls", "--machine"}, ""},  // no value
      {{"ls", "--machine", "a", "--machine", "b"}, ""},
      // Only the seven listings print JSON.
      {{"secret", "ls", "--json"}, "not expected: --json"},
      {{"server", "assistant", "ls", "--json"}, "not expected: --json"},
      {{"transcription", "ls", "--json"}, "not expected: --json"},
  };
  for (const auto& [args, said] : wrong) {
    auto run = nolm(args);
    EXPECT_EQ(run.status, 2) << args.back() << ": " << run.err;
    EXPECT_EQ(run.out, "");
    // An empty second value is found in any text, so those lines are held to their status and
    // their empty standard output alone. Where it is filled in, as with "--base excludes --from",
    // the message must contain those words.
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  }
  // The hidden old name of --base stays out of the help.
  auto help = nolm({"session", "new", "--help"});
  // The line break straight after --base is what proves the point: if --from were named as a
  // further exclusion, it would stand between the two and the search would fail.
  EXPECT_NE(help.out.find("--no-worktree Excludes: --base\n"), std::string::npos) << help.out;
  // The new title of a rename has no help text of its own.
  auto rename = nolm({"session", "rename", "--help"});
  const size_t title = rename.out.find("  title TITLE REQUIRED");
  // Must stop the test here, since the offset below is counted from this position and would point
  // at unrelated text if the row were not found.
  ASSERT_NE(title, std::string::npos) << rename.out;
  // Takes what is left of the row after its fixed part. "  title TITLE REQUIRED" is 22 characters
  // long, so the rest starts at title + 22 and runs up to the line break; it may hold spaces but
  // no words.
  const std::string rest = rename.out.substr(title + 22, rename.out.find('\n', title) - title - 22);
  EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << rename.out;
  EXPECT_TRUE(requests().empty());
}

// The flag may stand before the command, after it or between its words, and may be joined to its
// value with "=". What the command would have sent is then wrapped, unchanged, as the "request" of
// an on_machine request that names the machine.
TEST_F(Cli, MachineIsGlobalAndTakenByTheCommandsThatCanGoElsewhere) {
  serve(R"({"status":"listed","sessions":[]})");
  ASSERT_EQ(nolm({"--machine", "box", "session", "ls"}).status, 0);
  ASSERT_EQ(nolm({"session", "ls", "--machine", "box"}).status, 0);
  ASSERT_EQ(nolm({"session", "--machine=box", "ls"}).status, 0);
  auto sent = requests();
  // The size is asserted before the elements are read, because indexing a vector past its end is
  // undefined behaviour.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0],
      R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_sessions","all":false,"projectPath":null,"parentSessionId":null}})"
      "\n");
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);

  const std::string refused =
      "nolm: --machine takes session, draft, issue, browser, share and bot commands\n";
  // The first element spells out its type so that the compiler can work out what the list holds;
  // the plain braces after it are then converted to the same vector type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--machine", "box", "skill", "install"},
        {"skill", "install", "--machine", "box"},
        {"secret", "ls", "--machine", "box"},
        {"server", "status", "--machine", "box"}}) {
    auto run = nolm(args);
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, so the refusal must be this one line with no usage
    // text around it.
    EXPECT_EQ(run.err, refused);
  }
  // The command does take --machine, but the routine would belong to the calling bot, which does
  // not exist on the other machine. The refusal therefore asks for --bot; "bot library" is held to
  // the same rule just below with wording of its own.
  auto routine = nolm({"bot", "routine", "add", "daily", "check it", "--machine", "box"});
  EXPECT_EQ(routine.status, 1);
  EXPECT_EQ(routine.err,
            "nolm: routine add with --machine needs --bot: without it the routine goes to the "
            "calling bot, which is on this machine\n");
  auto library = nolm({"bot", "library", "ls", "--machine", "box"});
  EXPECT_EQ(library.status, 1);
  EXPECT_EQ(library.err,
            "nolm: bot library with --machine needs --bot: without it the item goes to the calling "
            "bot, which is on this machine\n");
  // With --bot the rule lets it through to the other machine.
  auto with_bot = nolm({"bot", "library", "ls", "--bot", "b", "--machine", "box"});
  // The status is still 1, because the fake app keeps answering with a list of sessions, which
  // does not fit a library listing. That the rule let the line through shows in the count below:
  // three requests from the start of the test and this one make four, and the refused runs added
  // none.
  EXPECT_EQ(with_bot.status, 1);
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(
      requests().back(),
      R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_library","bot":"b","fromSessionId":null}})"
      "\n");
}

// Two ways an answer can disappoint: the app reports an error, whose message is passed on behind
// "nolm: ", or it answers properly but to some other command. Both end with status 1 and an empty
// standard output, so a script that reads an id from there gets nothing.
TEST_F(Cli, AnswersOfAnotherKind) {
  serve(R"({"status":"error","message":"no session s1"})");
  auto refused = nolm({"session", "send", "s1", "hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: no session s1\n");
  EXPECT_EQ(refused.out, "");

  serve(R"({"status":"listed","sessions":[]})");
  auto mismatched = nolm({"session", "new", "p"});
  EXPECT_EQ(mismatched.status, 1);
  EXPECT_EQ(mismatched.err,
            "nolm: the app answered \"listed\" to a different command — versions may disagree\n");
  EXPECT_EQ(mismatched.out, "");
}

// Both commands can be typed without words, but then have nothing to do. They are treated like a
// group without a subcommand: help on standard error, status 2 and no request.
TEST_F(Cli, ShareAndUploadWithNoWordsShowTheirHelp) {
  serve(kSent);
  // The usage line leaves out the hidden port of `nolm share <port>`.
  const std::pair<const char*, std::string> usages[] = {
      {"share", "Usage: nolm share [OPTIONS] [SUBCOMMAND]\n"},
      {"upload", "Usage: nolm upload [OPTIONS] files...\n"},
  };
  for (const auto& [command, usage] : usages) {
    auto run = nolm({command});
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(usage), std::string::npos) << run.err;
  }
  EXPECT_TRUE(requests().empty());
}

// The end of a create_session request when no option is given, from "model" to the closing brace.
// The text before it must end with a comma. A field added to the request has to be added here and
// in the two requests written out in SessionNewCarriesWhatWasTyped.
const std::string kCreateRest =
    R"("model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})";

// The id and the sentence about it go to different streams, so that a script can capture the id
// with no text to strip.
TEST_F(Cli, SessionNewPrintsTheIdAloneOnStandardOutput) {
  // The branch and the worktree are handed to summary() as pieces of JSON: a name brings its own
  // quotes, and null stands for none.
  serve(R"({"status":"created","session":)" +
        summary("s9", "Fix the parser", "\"nolm/fix\"", "\"fix\"") + "}");
  auto run = nolm({"session", "new", "fix the parser"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "s9\n");
  EXPECT_EQ(run.err, "Started \"Fix the parser\" in worktree fix\n");
  EXPECT_EQ(requests(),
            std::vector<std::string>{
                R"({"v":6,"cmd":"create_session","prompt":"fix the parser","projectPath":null,)" +
                kCreateRest + "\n"});
}

// Each option lands in its own field, and the prompt keeps its leading hyphen and its trailing
// space. A repeated --issue adds to the list in the order typed, while a repeated --model is a
// usage error, as UsageErrorsSendNothing holds. A title may begin with a dash because it is the
// value of --title.
TEST_F(Cli, SessionNewCarriesWhatWasTyped) {
  serve(R"({"status":"created","session":)" + summary("s2", "T", "null") + "}");
  auto run =
      nolm({"new",   "--title",   "-dash title",     "--issue",           "NOL-1", "--issue",
            "NOL-2", "--fast",    "--hidden",        "--model",           "opus",  "--effort",
            "high",  "--harness", "codex",           "--permission-mode", "plan",  "--base",
            "main",  "--",        "-leading hyphen "},
           {{"NOLM_SESSION_ID", "parent-1"}});
  EXPECT_EQ(run.status, 0) << run.err;
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      R"({"v":29,"cmd":"create_session","prompt":"-leading hyphen ","projectPath":null,"model":"opus","effort":"high","harness":"codex","parentSessionId":"parent-1","base":"main","title":"-dash title","issues":["NOL-1","NOL-2"],"fast":true,"hidden":true,"noWorktree":false,"permissionMode":"plan"})"
      "\n");
  // The hidden alias of --base, and an empty calling session, which is none.
  ASSERT_EQ(nolm({"session", "new", "p", "--from", "s1"}, {{"NOLM_SESSION_ID", ""}}).status, 0);
  // --from has no field of its own: its value "s1" arrives as "base". The request is read with
  // back() because the one from the first run is still on record.
  EXPECT_EQ(
      requests().back(),
      R"({"v":10,"cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":"s1","title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":null})"
      "\n");
}

// The sentence on standard error is put together from the app's answer: the machine if there is
// one, then the worktree or the directory, then the branch or base. Notes about flags the app did
// not follow come after it, and the app's own warning comes last.
TEST_F(Cli, SessionNewTellsWhereTheSessionRuns) {
  struct Case {
    const char* name;
    // Pasted in right after the "session" key, so it starts with the session object; further
    // fields of the answer follow it, each with its own leading comma.
    std::string answer;  // the fields after "session"
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string no_branch = summary("s1", "T", "null");
  const std::string on_branch = summary("s1", "T", "\"feat\"");
  // The last argument of summary() is the end of the session object, so a caller who passes it
  // must also write the closing brace.
  const std::string elsewhere = summary(
      "s1", "T", "null", "null", R"("parentSessionId":null,"hidden":false,"machine":"box"})");
  // The base is told by comparing it with the session's branch. With branch "feat" and base "feat"
  // the session is on that branch itself; with no branch and base "origin/main" it is said to be
  // based on it; with no base in the answer nothing is added.
  const std::vector<Case> cases = {
      {"no worktree", no_branch, {}, "Started \"T\" in /w/s1, no worktree\n"},
      {"on the base branch itself",
       on_branch + R"(,"base_ref":"feat")",
       {},
       "Started \"T\" in /w/s1, no worktree, on branch feat\n"},
      {"a branch of its own from the base",
       no_branch + R"(,"base_ref":"origin/main")",
       {},
       "Started \"T\" in /w/s1, no worktree, based on origin/main\n"},
      {"another machine, before the place",
       elsewhere,
       {},
       "Started \"T\" on box in /w/s1, no worktree\n"},
      {"an app that shows a hidden session, and its warning last",
       no_branch + R"(,"warning":"permission mode lowered to manual")",
       {"--hidden"},
       "Started \"T\" in /w/s1, no worktree\nThis Nolm app does not know --hidden, so the session "
       "shows in the sidebar. Update the Nolm app.\npermission mode lowered to manual\n"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the checks in the loop are the same lines for all of
    // them.
    SCOPED_TRACE(c.name);
    serve(R"({"status":"created","session":)" + c.answer + "}");
    std::vector<std::string> args{"session", "new", "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = nolm(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "s1\n");
    EXPECT_EQ(run.err, c.err);
  }
  // The answer names worktree "w" although the line below asks for none. That contradiction is how
  // the program knows the flag was not followed, and it says so after the usual sentence.
  const std::string in_worktree =
      R"({"status":"created","session":)" + summary("s1", "T", "\"b\"", "\"w\"") + "}";
  serve(in_worktree);
  auto ignored = nolm({"session", "new", "p", "--no-worktree"});
  EXPECT_EQ(ignored.err,
            "Started \"T\" in worktree w\nThis Nolm app does not know --no-worktree, so the "
            "session runs in a worktree. Update the Nolm app.\n");
}

// Three sessions cover the shape of a row. The 45 characters of the long title are cut to the
// column's 40. The third title has ten characters but twelve bytes in UTF-8, and its branch column
// still lines up, so the width is counted in characters. A missing branch is shown as "-", and
// remarks such as "hidden" follow the last column.
TEST_F(Cli, SessionLsRowsAndJson) {
  const std::string long_title(45, 'x');
  const std::string sessions =
      summary("a1", "Short", "\"nolm/a\"") + "," +
      summary("b2", long_title, "null", "null", R"("parentSessionId":"a1","hidden":true})") + "," +
      summary("c3", "Überfällig", "null", "null",
              R"("parentSessionId":null,"hidden":false,"machine":"box","held":true})");
  serve(R"({"status":"listed","sessions":[)" + sessions + R"(],"unanswered":["mini: offline"]})");
  auto rows = nolm({"session", "ls"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  // A machine that did not answer is reported on standard error and leaves the status at 0, so the
  // rows that were found stay usable.
  EXPECT_EQ(rows.err, "Not listed: mini: offline\n");
  EXPECT_EQ(rows.out,
            "a1  idle         Short                                     nolm/a                  \n"
            "b2  idle         " +
                std::string(40, 'x') +
                "  -                         spawned by a1  hidden\n"
                "c3  idle         Überfällig                                -                      "
                "  on box\n");

  // --json changes what is printed and does not appear in the request; --all does, as "all":true.
  auto json = nolm({"ls", "--json", "--all"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "Not listed: mini: offline\n");
  EXPECT_EQ(json.out.substr(0, 2), "[\n");
  EXPECT_NE(json.out.find("    \"branch\": null,\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("    \"machine\": \"box\",\n    \"held\": true\n"), std::string::npos);
  // Fields are left out unevenly: a missing branch is written as null, but "machine" and "held"
  // are dropped when there is no machine or the session is not held. Readers of the JSON have to
  // allow for both.
  EXPECT_EQ(json.out.find("\"machine\": null"), std::string::npos);
  EXPECT_EQ(json.out.find("\"held\": false"), std::string::npos);
  EXPECT_TRUE(json.out.ends_with("  }\n]\n"));
  EXPECT_EQ(requests().back(),
            R"({"v":6,"cmd":"list_sessions","all":true,"projectPath":null,"parentSessionId":null})"
            "\n");
}

// An empty list is a success. For a person the remark goes to standard error; with --json the
// output is "[]", which a parser still accepts, and the remark is left out.
TEST_F(Cli, SessionLsEmpty) {
  serve(R"({"status":"listed","sessions":[]})");
  auto text = nolm({"session", "ls"}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "No sessions.\n");
  auto json = nolm({"session", "ls", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
  // The first request is the one to look at, since the calling session was set for that run; the
  // JSON run after it is on record too.
  EXPECT_EQ(requests().front(),
            R"({"v":6,"cmd":"list_sessions","all":false,"projectPath":null,"parentSessionId":"me"})"
            "\n");
}

// The message is sent exactly as typed, with its outer spaces and its line break. Standard output
// stays empty, and whether the session got the message at once or has it waiting is told on
// standard error, with status 0 for both.
TEST_F(Cli, SessionSend) {
  serve(kSent);
  auto delivered = nolm({"session", "send", "s1", "  two\nlines  "}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(delivered.status, 0);
  EXPECT_EQ(delivered.out, "");
  EXPECT_EQ(delivered.err, "Delivered.\n");
  // Inside the raw string \n is a backslash and an n, the JSON form of the line break in the
  // prompt. The separate "\n" after it is a real line break, the one that ends the request.
  EXPECT_EQ(
      requests(),
      std::vector<std::string>{
          R"({"v":6,"cmd":"send_message","sessionId":"s1","prompt":"  two\nlines  ","fromSessionId":"me"})"
          "\n"});
  // Serving again also clears the record, which is why the comparison below expects a single
  // request and not two.
  serve(R"({"status":"sent","queued":true})");
  auto queued = nolm({"send", "s1", "hi"});
  EXPECT_EQ(queued.status, 0);
  EXPECT_EQ(queued.out, "");
  EXPECT_EQ(queued.err, "Queued — the session is mid-turn and will pick it up.\n");
  EXPECT_EQ(
      requests(),
      std::vector<std::string>{
          R"({"v":6,"cmd":"send_message","sessionId":"s1","prompt":"hi","fromSessionId":null})"
          "\n"});
}

// A prompt that begins with "-" is the message wherever it cannot be one of
// the command's options, and always after "--".
TEST_F(Cli, APromptThatBeginsWithADashIsSentAsItStands) {
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
  };
  // The prompts are chosen to look like options: "-hello" begins like -h, "--help-me" begins like
  // --help, and "-" is a dash alone. None of them may be taken for the help.
  const std::vector<Case> cases = {
      {{"session", "send", "s1", "--", "-hello"}, "-hello"},
      {{"session", "send", "s1", "-hello"}, "-hello"},
      {{"send", "s1", "-hello there"}, "-hello there"},
      {{"session", "send", "s1", "--help-me"}, "--help-me"},
      {{"session", "send", "s1", "-"}, "-"},
  };
  for (const auto& c : cases) {
    // Served anew for each case, so that the comparison with exactly one request holds on each
    // pass.
    serve(kSent);
    auto run = nolm(c.args, {{"NOLM_SESSION_ID", ""}});
    EXPECT_EQ(run.status, 0) << c.prompt << ": " << run.err;
    EXPECT_EQ(run.out, "");
    // The prompt is pasted into the expected JSON without escaping, so a new case must not contain
    // quotes, backslashes or line breaks.
    EXPECT_EQ(requests(),
              std::vector<std::string>{
                  R"({"v":6,"cmd":"send_message","sessionId":"s1","prompt":")" + c.prompt +
                  R"(","fromSessionId":null})"
                  "\n"});
  }
  // Options still count before and after such a prompt.
  serve(R"({"status":"created","session":)" + summary("s2", "T", "null") + "}");
  // The dashed prompt stands between two options. It must become the prompt without swallowing
  // --harness after it or being taken as part of the title before it.
  auto created = nolm({"session", "new", "--title", "t", "-fix it", "--harness", "codex"},
                      {{"NOLM_SESSION_ID", ""}});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "s2\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("prompt":"-fix it")"), std::string::npos) << requests()[0];
  EXPECT_NE(requests()[0].find(R"("harness":"codex")"), std::string::npos) << requests()[0];
  // "-h" is the help, as on every command; the prompt "-h" goes after "--".
  serve(kSent);
  auto dashed = nolm({"session", "send", "s1", "--", "-h"}, {{"NOLM_SESSION_ID", ""}});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(
      requests(),
      std::vector<std::string>{
          R"({"v":6,"cmd":"send_message","sessionId":"s1","prompt":"-h","fromSessionId":null})"
          "\n"});
  // The prompts' help is the sentence it is, with nothing added about dashes.
  const std::pair<const char*, std::string> prompts[] = {
      {"new",
       "What the session should work on. Write it for someone who has not read your "
       "conversation — the new session inherits no context\n"},
      {"send", "The message. Write it for someone who cannot see your conversation\n"},
  };
  for (const auto& [command, help] : prompts) {
    const std::string out = nolm({"help", "session", command}).out;
    // The text is searched for together with the REQUIRED column before it and the line break
    // after it, so a word added at either end of the sentence would be noticed.
    EXPECT_NE(out.find(" REQUIRED      " + help), std::string::npos) << out;
  }
}

// Whatever it is given, --help and --version included.
TEST(Helper, SaysItWorksOnAnotherSystemAndFails) {
  // Needs neither the fixture nor a fake app: the helper is run directly and gives the same answer
  // for an empty line, for a subprocess option and for the flags that other programs answer with
  // status 0. The message names Linux, so the expectation fits a build for that system.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--type=gpu-process"},
                                        {"x", "--help"},
                                        {"--help"},
                                        {"-h"},
                                        {"--version"}}) {
    auto run = run_program("nolm-helper", args, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "nolm-helper is macOS only; on Linux the app's binary runs Chromium's subprocesses\n");
  }
}

}  // namespace
}  // namespace nolm::testing
