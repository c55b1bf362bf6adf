// The `bot` commands against a fake app: the request of each line, the
// colour of a new bot, the --machine rules of routines and the Library,
// Library targets, and the rows, JSON and confirmations each prints.

#include <gtest/gtest.h>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

// Has neither a session nor a shape, hue or role, so tests that use it also cover a bot with its
// optional keys missing. It must stay above kBot, which copies it while the file's globals are
// initialised.
const std::string kAda =
    R"({"id":"b1","name":"Ada","path":"/bots/ada","working":false,"tasks":[]})";
const std::string kBot = R"({"status":"bot","bot":)" + kAda + "}";
// What is passed as rest lands inside the inner object, right after "paused", so it has to begin
// with a comma: `,"nextRun":"10:00"`. Left empty, the routine has no next run. The schedule reads
// "Every 2h" here, while the confirmations print it in mid-sentence as "every 2h".
std::string routine(const std::string& rest = "") {
  return R"({"status":"routine","routine":{"id":"r1","bot":"Ada","name":"PR watch","prompt":"p","schedule":"Every 2h","paused":false)" +
         rest + "}}";
}
// Takes the inside of the item object without its braces and, unlike routine(), without a leading
// comma. A test can thereby leave out a key such as "id".
std::string item(const std::string& fields) {
  return R"({"status":"library_item","item":{)" + fields + "}}";
}
const std::string kItem =
    item(R"("id":"i1","bot":"Ada","kind":"link","target":"https://dash","added":"2026-12-19")");

// One command line with all that is expected of it. The tables fill it by position, so a field
// added or moved here shifts every row; status stands last because its default of 0 lets the rows
// that succeed leave it out.
struct Line {
  std::vector<std::string> args;
  // Goes into NOLM_SESSION_ID. With {} there is no calling session and requests that have a
  // "fromSessionId" carry null; with "me" they carry "me".
  std::optional<std::string> caller;
  std::string answer;
  std::string request;  // without "\n"; empty: nothing is sent
  std::string out, err;
  int status = 0;
};

// Gives the tests below one table-driven check on top of the Cli fixture, so that a new command
// line costs a row and not another body of assertions.
class Bots : public Cli {
 protected:
  // Takes the lines one after another, each with its own answer and its own run. Nothing carries
  // over: the list of requests starts anew with each serve, so a line is compared with what it
  // sent itself.
  void check(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
      std::string text;
      for (const auto& a : l.args) text += a + " ";
      // Puts the command line into each failure message; without it a failure would point at this
      // shared loop and not at the row.
      SCOPED_TRACE(text);
      // Served even for a line that must send nothing, so the proof of a refusal is the empty list
      // of requests and not an app that failed to answer.
      serve(l.answer);
      auto run = nolm(l.args, {{"NOLM_SESSION_ID", l.caller}});
      EXPECT_EQ(run.status, l.status);
      EXPECT_EQ(run.out, l.out);
      EXPECT_EQ(run.err, l.err);
      // Comparing the whole list checks the count and the bytes at once, key order included. An
      // empty expected request stands for an empty list, not for a list with one empty string.
      // Both branches name the vector type because a conditional expression cannot take bare
      // braces.
      EXPECT_EQ(requests(), l.request.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{l.request + "\n"});
    }
  }
};

// The colour is settled on this side: the app gets a number or null, no colour name. A value that
// is neither a name nor a number ends with status 1 and sends nothing, while a repeated option is
// the parser's own error with status 2.
TEST_F(Bots, ANewBotsColourIsANameOrAHue) {
  // The id stands alone on standard output and this hint goes to standard error, so a script can
  // capture the id as it is. The name in the hint is quoted, ready to be pasted into a shell.
  const std::string made =
      "Made \"Ada\". Its chat starts with the first message: `nolm bot send \"Ada\" "
      "\"<message>\"`.\n";
  // Both parameters are JSON text and go in unquoted. A hue is written as "185.0" and an absent
  // one as "null", but a shape has to bring its own quotes, as in "\"sun\"".
  auto create = [](const std::string& hue, const std::string& shape = "null") {
    return R"({"v":17,"cmd":"create_bot","name":"Ada","shape":)" + shape + R"(,"hue":)" + hue + "}";
  };
  // Shared by all the rows that reject a colour. The word quoted ahead of it is the one compared,
  // trimmed and in lower case: "  MAGENTA " is reported as "magenta", and "ÉCRU" as "écru", so the
  // lower-casing reaches beyond ASCII.
  const std::string names =
      "red, orange, amber, green, teal, blue, purple, pink, or a hue in degrees";
  // Names are matched after trimming and lower-casing, so " TeAl\t" gives 185.0 like "teal".
  // Numbers are not wrapped into a circle: 400 and -30 go out unchanged. What has no finite value,
  // be it "inf", "nan" or an overflow such as 1e999, becomes null, while 1e-999 underflows to 0.0.
  // The whole word must be a decimal number, which leaves out 0x10, 1e, 1_0 and +-1. In the last
  // row the request is wrapped for the other machine, the inner one has no "v", and the hint
  // repeats --machine so that it reaches the same bot.
  check({
      {{"bot", "new", "Ada"}, {}, kBot, create("null"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "teal"}, {}, kBot, create("185.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", " TeAl\t"}, {}, kBot, create("185.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--color", "teal", "--shape", "sun"},
       {},
       kBot,
       create("185.0", "\"sun\""),
       "b1\n",
       made},
      // --color is --colour under another name: the two together are one
      // option given twice.
      {{"bot", "new", "Ada", "--colour", "red", "--color", "blue"},
       {},
       kBot,
       "",
       "",
       "--colour: At Most 1 required but received 2\nRun with --help for more information.\n",
       2},
      {{"bot", "new", "Ada", "--color", "red", "--colour", "blue"},
       {},
       kBot,
       "",
       "",
       "--colour: At Most 1 required but received 2\nRun with --help for more information.\n",
       2},
      {{"bot", "new", "--colour", "Pink", "Ada"}, {}, kBot, create("340.0"), "b1\n", made},
      // The Kelvin sign lower-cases to a plain k.
      {{"bot", "new", "--colour", "PIN\u212A", "Ada"}, {}, kBot, create("340.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "400"}, {}, kBot, create("400.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour=-30"}, {}, kBot, create("-30.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "1e2"}, {}, kBot, create("100.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "12.5"}, {}, kBot, create("12.5"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "inf"}, {}, kBot, create("null"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "nan"}, {}, kBot, create("null"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "+12"}, {}, kBot, create("12.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", ".5"}, {}, kBot, create("0.5"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "5."}, {}, kBot, create("5.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "2E1"}, {}, kBot, create("20.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "-Infinity"}, {}, kBot, create("null"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "1e999"}, {}, kBot, create("null"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "1e-999"}, {}, kBot, create("0.0"), "b1\n", made},
      {{"bot", "new", "Ada", "--colour", "magenta"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"magenta\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "  MAGENTA "},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"magenta\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "nan(1)"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"nan(1)\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "0x10"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"0x10\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "1e"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"1e\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "-"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"-\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "+-1"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"+-1\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "e5"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"e5\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "1_0"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"1_0\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", "ÉCRU"},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"écru\" — try " + names + "\n",
       1},
      {{"bot", "new", "Ada", "--colour", ""},
       {},
       kBot,
       "",
       "",
       "nolm: no colour \"\" — try " + names + "\n",
       1},
      {{"--machine", "box", "bot", "new", "Ada"},
       {},
       kBot,
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"create_bot","name":"Ada","shape":null,"hue":null}})",
       "b1\n",
       "Made \"Ada\". Its chat starts with the first message: `nolm --machine box bot send "
       "\"Ada\" \"<message>\"`.\n"},
  });
}

// Where the words go depends on the verb. `routine add` and `library add` put the new id on
// standard output and the confirmation on standard error. `bot send` makes no id, so its "Sent to"
// line is the output itself. Empty lists leave standard output empty and say so on standard error.
TEST_F(Bots, EachLineSendsItsRequestAndConfirmsOnStandardError) {
  // Differs from the next answer in "queued" alone, which decides between "Sent to" and "Queued
  // for" and whether the mid-turn note follows on standard error. Name and id come from the
  // answer: "b1" on the command line is printed as bot "Ada" (b1).
  const std::string sent_answer = R"({"status":"bot_sent","bot":)" + kAda + R"(,"queued":false})";
  const std::string queued_answer = R"({"status":"bot_sent","bot":)" + kAda + R"(,"queued":true})";
  // Keeps the id and the path and changes the name, so the "Grace" in the confirmation can be
  // taken from the answer. The same answer serves no other verb here.
  const std::string renamed =
      R"({"status":"bot","bot":{"id":"b1","name":"Grace","path":"/bots/ada","working":false,"tasks":[]}})";
  // Rows to keep in mind when a request changes: "ask" is present only when --ask is given, and
  // "v" is then 24 instead of 17. Options of a routine or a Library item that were not given are
  // sent as null, not left out. Renaming and removing a bot carry no "fromSessionId", even with a
  // caller. A well-formed answer of another kind, here "bot_sent" to a rename, is an error with
  // status 1. Without "nextRun" the sentence on the next run is missing and a space remains before
  // the newline; an item without an id prints an empty line.
  check({
      {{"bot", "send", "Ada", "look at the PR"},
       "me",
       sent_answer,
       R"({"v":17,"cmd":"send_to_bot","bot":"Ada","prompt":"look at the PR","fromSessionId":"me"})",
       "Sent to bot \"Ada\" (b1).\n",
       ""},
      {{"bot", "send", "b1", "and answer", "--ask"},
       {},
       queued_answer,
       R"({"v":24,"cmd":"send_to_bot","bot":"b1","prompt":"and answer","fromSessionId":null,"ask":true})",
       "Queued for bot \"Ada\" (b1).\n",
       "It is mid-turn and will pick it up.\n"},
      {{"bot", "rename", "Ada", "Grace"},
       {},
       renamed,
       R"({"v":17,"cmd":"rename_bot","bot":"Ada","name":"Grace"})",
       "",
       "Renamed it \"Grace\".\n"},
      {{"bot", "rm", "Ada"},
       "me",
       kBot,
       R"({"v":17,"cmd":"remove_bot","bot":"Ada"})",
       "",
       "Deleted \"Ada\".\n"},
      {{"bot", "rm", "Ada"},
       {},
       R"({"status":"error","message":"no bot named Ada"})",
       R"({"v":17,"cmd":"remove_bot","bot":"Ada"})",
       "",
       "nolm: no bot named Ada\n",
       1},
      {{"bot", "rename", "Ada", "G"},
       {},
       sent_answer,
       R"({"v":17,"cmd":"rename_bot","bot":"Ada","name":"G"})",
       "",
       "nolm: the app answered \"bot_sent\" to a different command — versions may disagree\n",
       1},
      // Routines.
      {{"bot", "routine", "add", "PR watch", "check the PRs"},
       "me",
       routine(R"(,"nextRun":"10:00")"),
       R"({"v":23,"cmd":"add_routine","bot":null,"fromSessionId":"me","name":"PR watch","prompt":"check the PRs","every":null,"at":null,"days":null,"check":null})",
       "r1\n",
       "Made \"PR watch\", every 2h. Next run 10:00.\n"},
      {{"bot", "routine", "add", "PR watch", "p", "--every", "2h", "--at", "9am", "--days",
        "mon,wed", "--check", "gh pr list", "--bot", "Ada"},
       {},
       routine(),
       R"({"v":23,"cmd":"add_routine","bot":"Ada","fromSessionId":null,"name":"PR watch","prompt":"p","every":"2h","at":"9am","days":"mon,wed","check":"gh pr list"})",
       "r1\n",
       "Made \"PR watch\", every 2h. \n"},
      {{"--machine", "box", "bot", "routine", "add", "n", "p", "--days", "weekends", "--bot",
        "Ada"},
       {},
       routine(),
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"add_routine","bot":"Ada","fromSessionId":null,"name":"n","prompt":"p","every":null,"at":null,"days":"weekends","check":null}})",
       "r1\n",
       "Made \"PR watch\", every 2h. \n"},
      {{"bot", "routine", "pause", "PR watch"},
       "me",
       routine(),
       R"({"v":23,"cmd":"set_routine_paused","routine":"PR watch","paused":true,"fromSessionId":"me"})",
       "",
       "Paused \"PR watch\".\n"},
      {{"bot", "routine", "resume", "r1"},
       {},
       routine(R"(,"nextRun":"tomorrow 09:00")"),
       R"({"v":23,"cmd":"set_routine_paused","routine":"r1","paused":false,"fromSessionId":null})",
       "",
       "Resumed \"PR watch\". Next run tomorrow 09:00.\n"},
      {{"--machine", "box", "bot", "routine", "rm", "r1"},
       "me",
       routine(),
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"remove_routine","routine":"r1","fromSessionId":"me"}})",
       "",
       "Deleted \"PR watch\".\n"},
      {{"bot", "routine", "run", "r1"},
       "me",
       routine(),
       R"({"v":23,"cmd":"run_routine","routine":"r1","fromSessionId":"me"})",
       "",
       "\"PR watch\" runs within 30 seconds, in a session of its own.\n"},
      {{"bot", "routine", "ls", "--bot", "Ada"},
       "me",
       R"({"status":"routines","routines":[]})",
       R"({"v":23,"cmd":"list_routines","bot":"Ada","fromSessionId":"me"})",
       "",
       "No routines.\n"},
      // The Library.
      {{"bot", "library", "add", "https://dash", "--title", "Dash"},
       "me",
       kItem,
       R"({"v":32,"cmd":"add_library_item","bot":null,"fromSessionId":"me","target":"https://dash","title":"Dash"})",
       "i1\n",
       "Filed https://dash in Ada's Library.\n"},
      {{"bot", "library", "add", "localhost:5173"},
       {},
       item(R"("bot":"Ada","kind":"link","target":"http://localhost:5173","added":"d")"),
       R"({"v":32,"cmd":"add_library_item","bot":null,"fromSessionId":null,"target":"localhost:5173","title":null})",
       "\n",
       "Filed http://localhost:5173 in Ada's Library.\n"},
      {{"bot", "library", "rm", "i1", "--bot", "Ada"},
       {},
       kItem,
       R"({"v":32,"cmd":"remove_library_item","item":"i1","bot":"Ada","fromSessionId":null})",
       "",
       "Took https://dash out of the Library.\n"},
      {{"bot", "library", "ls"},
       "me",
       R"({"status":"library_items","items":[]})",
       R"({"v":32,"cmd":"list_library","bot":null,"fromSessionId":"me"})",
       "",
       "Nothing in the Library.\n"},
      {{"bot", "ls"},
       "me",
       R"({"status":"bots","bots":[]})",
       R"({"v":17,"cmd":"list_bots"})",
       "",
       "No bots.\n"},
  });
}

// Without --bot, the calling session tells the app whose Library or routine is meant, and that
// session is known on this machine alone. The rows therefore set a caller and are refused all the
// same, with nothing sent.
TEST_F(Bots, WithMachineTheLibraryNeedsABot) {
  // The same sentence covers add, ls and rm of the Library; `routine add` has a text of its own.
  const std::string refused =
      "nolm: bot library with --machine needs --bot: without it the item goes to the calling "
      "bot, which is on this machine\n";
  // --machine is tried before the command, after it and between its options, and counts the same
  // in each place. Of the routine verbs, add is the one refused. The others here name a routine or
  // list them all, and go out wrapped with "bot" or "fromSessionId" as null.
  check({
      {{"--machine", "box", "bot", "library", "add", "x"}, "me", kItem, "", "", refused, 1},
      {{"bot", "library", "ls", "--machine", "box"}, "me", kItem, "", "", refused, 1},
      {{"bot", "library", "rm", "i1", "--machine", "box"}, "me", kItem, "", "", refused, 1},
      {{"bot", "routine", "add", "n", "p", "--machine", "box", "--every", "1h"},
       "me",
       routine(),
       "",
       "",
       "nolm: routine add with --machine needs --bot: without it the routine goes to the calling "
       "bot, which is on this machine\n",
       1},
      // The other routine verbs need none.
      {{"bot", "routine", "ls", "--machine", "box"},
       {},
       R"({"status":"routines","routines":[]})",
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_routines","bot":null,"fromSessionId":null}})",
       "",
       "No routines.\n"},
      {{"bot", "routine", "pause", "r1", "--machine", "box"},
       {},
       routine(),
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"set_routine_paused","routine":"r1","paused":true,"fromSessionId":null}})",
       "",
       "Paused \"PR watch\".\n"},
      {{"bot", "routine", "run", "r1", "--machine", "box"},
       {},
       routine(),
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"run_routine","routine":"r1","fromSessionId":null}})",
       "",
       "\"PR watch\" runs within 30 seconds, in a session of its own.\n"},
  });
}

// Relative targets in the rows are looked up in the fixture's folder, and what is found there goes
// out as an absolute path. Anything else goes out as typed, for the app to judge.
TEST_F(Bots, LibraryTargetsArePathsHereAndTextsElsewhere) {
  // Resolved first because a temporary folder may itself be reached through a symbolic link. The
  // command sends resolved paths, so an unresolved folder would make the expected text differ.
  const fs::path folder = fs::weakly_canonical(dir_.path());
  write_file(folder / "report.md", "r");
  // Serves as a target that is a folder, and lets ./docs/../link.md be walked, which needs docs to
  // exist.
  fs::create_directories(folder / "docs");
  fs::create_directories(folder / "x:");
  write_file(folder / "x:" / "b", "odd");
  // Makes `rm i1` ambiguous between an id and a file. The path is expected to win, while i2, which
  // has no file, goes out as the bare id.
  write_file(folder / "i1", "a file named like an id");
  // A link is sent as the file it leads to: ./docs/../link.md comes out as the path of report.md,
  // with both the dots and the link resolved.
  fs::create_symlink(folder / "report.md", folder / "link.md");
  // The target is put between quotes without escaping, so it must hold no quote or backslash. The
  // bot is JSON text like the hue above, null by default.
  auto add = [](const std::string& target, const std::string& bot = "null") {
    return R"({"v":32,"cmd":"add_library_item","bot":)" + bot +
           R"(,"fromSessionId":null,"target":")" + target + R"(","title":null})";
  };
  const std::string filed = "Filed https://dash in Ada's Library.\n";
  check({
      {{"bot", "library", "add", "report.md"},
       {},
       kItem,
       add((folder / "report.md").string()),
       "i1\n",
       filed},
      {{"bot", "library", "add", "./docs/../link.md"},
       {},
       kItem,
       add((folder / "report.md").string()),
       "i1\n",
       filed},
      {{"bot", "library", "add", "docs"},
       {},
       kItem,
       add((folder / "docs").string()),
       "i1\n",
       filed},
      {{"bot", "library", "add", "missing.md"}, {}, kItem, add("missing.md"), "i1\n", filed},
      {{"bot", "library", "add", "x://b"}, {}, kItem, add("x://b"), "i1\n", filed},
      {{"--machine", "box", "bot", "library", "add", "report.md", "--bot", "Ada"},
       {},
       kItem,
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"add_library_item","bot":"Ada","fromSessionId":null,"target":"report.md","title":null}})",
       "i1\n",
       filed},
      // An id is tried as a path first.
      {{"bot", "library", "rm", "i1"},
       {},
       kItem,
       R"({"v":32,"cmd":"remove_library_item","item":")" + (folder / "i1").string() +
           R"(","bot":null,"fromSessionId":null})",
       "",
       "Took https://dash out of the Library.\n"},
      {{"bot", "library", "rm", "i2"},
       {},
       kItem,
       R"({"v":32,"cmd":"remove_library_item","item":"i2","bot":null,"fromSessionId":null})",
       "",
       "Took https://dash out of the Library.\n"},
  });
}

// Each listing is served once and printed twice, as rows and with --json, so both forms are
// checked against the same data. The rows leave out or dash what is missing, where the JSON mostly
// shows null.
TEST_F(Bots, ListingsAsRowsAndAsJson) {
  // Longer than the column that holds the session id. The id must come out whole and push the name
  // to the right, not be cut.
  const std::string long_chat(40, 'c');
  const std::string bots =
      R"({"status":"bots","bots":[)"
      R"({"id":"b1","name":"Ada","path":"/bots/ada","sessionId":"s-ada","shape":"sun","hue":185.0,"working":true,"role":"Watches the PRs","tasks":[)"
      R"({"sessionId":"t1","title":"Fix the parser","projectPath":"/code/nolm","branch":"nolm/fix","working":true},)"
      R"({"sessionId":"t2","title":"Docs","projectPath":"C:\\work\\app\\","working":false},)"
      R"({"sessionId":"t3","title":"Odd","projectPath":"//","working":false}]},)"
      R"({"id":"b2","name":"Grace","path":"/bots/grace","working":false,"tasks":[]},)"
      R"({"id":"b3","name":"Long","path":"/bots/long","sessionId":")" +
      long_chat + R"(","working":false,"tasks":[]}]})";
  serve(bots);
  auto rows = nolm({"bot", "ls"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.err, "");
  // A missing session shows as "-" and a missing role as "none written yet". A branch and
  // "working" are added to a task when it has them, so t2 and t3 end after the folder.
  EXPECT_EQ(rows.out,
            "b1  s-ada                                 Ada  (working)\n"
            "    role: Watches the PRs\n"
            "    task: \"Fix the parser\" (t1) in nolm, nolm/fix, working\n"
            "    task: \"Docs\" (t2) in app\n"
            "    task: \"Odd\" (t3) in //\n"
            "b2  -                                     Grace\n"
            "    role: none written yet\n"
            "b3  " +
                long_chat +
                "  Long\n"
                "    role: none written yet\n");
  // No new serve is needed: the fake app goes on giving the same answer.
  auto json = nolm({"bot", "ls", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Keys come in a fixed order, not that of the answer: "role" stands before "working" here and
  // after it in what was served. The text is cut off at the first task, so only the beginning is
  // compared.
  EXPECT_TRUE(json.out.starts_with(
      "[\n  {\n    \"id\": \"b1\",\n    \"name\": \"Ada\",\n    \"path\": \"/bots/ada\",\n    "
      "\"sessionId\": \"s-ada\",\n    \"shape\": \"sun\",\n    \"hue\": 185.0,\n    \"role\": "
      "\"Watches the PRs\",\n    \"working\": true,\n    \"tasks\": [\n      {\n        "
      "\"sessionId\": \"t1\","))
      << json.out;
  // Two kinds of missing value meet in this bot. "sessionId", "shape" and "hue" are printed as
  // null, but "role" and an empty "tasks" have no key at all, which is why the object closes right
  // after "working".
  EXPECT_NE(json.out.find("{\n    \"id\": \"b2\",\n    \"name\": \"Grace\",\n    \"path\": "
                          "\"/bots/grace\",\n    \"sessionId\": null,\n    \"shape\": null,\n    "
                          "\"hue\": null,\n    \"working\": false\n  }"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"branch\": null"), std::string::npos) << json.out;

  // r1 has every optional key, r2 is paused and has a result without a time, and r3 has none of
  // them.
  serve(
      R"({"status":"routines","routines":[)"
      R"({"id":"r1","bot":"Ada","name":"PR watch","prompt":"p","schedule":"Every 2h","paused":false,"nextRun":"10:00","check":"gh pr list","lastResult":"2 open","lastRun":"09:00"},)"
      R"({"id":"r2","bot":"Ada","name":"Digest","prompt":"p","schedule":"Weekdays at 09:00 and at 17:00","paused":true,"lastResult":"sent"},)"
      R"({"id":"r3","bot":"Grace","name":"Tidy","prompt":"p","schedule":"Daily","paused":false}]})");
  auto routines = nolm({"bot", "routine", "ls"});
  EXPECT_EQ(routines.status, 0) << routines.err;
  // "Weekdays at 09:00 and at 17:00" has 30 characters and overruns its column, so two spaces
  // follow it where the shorter schedules are padded. "paused" takes the place of the next run, a
  // next run that is not known prints as "next -", and a result without a time ends in "(-)".
  EXPECT_EQ(routines.out,
            "r1  Every 2h                PR watch  (next 10:00, bot Ada)\n"
            "    check: gh pr list\n"
            "    last: 2 open (09:00)\n"
            "r2  Weekdays at 09:00 and at 17:00  Digest  (paused, bot Ada)\n"
            "    last: sent (-)\n"
            "r3  Daily                   Tidy  (next -, bot Grace)\n");
  auto routines_json = nolm({"bot", "routine", "ls", "--json"});
  EXPECT_TRUE(routines_json.out.starts_with("[\n  {\n    \"id\": \"r1\",\n    \"bot\": \"Ada\","))
      << routines_json.out;
  EXPECT_TRUE(routines_json.out.ends_with("}\n]\n")) << routines_json.out;
  // Every routine has all ten keys; what it lacks is null.
  EXPECT_NE(routines_json.out.find(
                "{\n    \"id\": \"r3\",\n    \"bot\": \"Grace\",\n    \"name\": \"Tidy\",\n    "
                "\"prompt\": \"p\",\n    \"schedule\": \"Daily\",\n    \"check\": null,\n    "
                "\"paused\": false,\n    \"nextRun\": null,\n    \"lastResult\": null,\n    "
                "\"lastRun\": null\n  }"),
            std::string::npos)
      << routines_json.out;

  // The second item has no id, and the third has an id of 12 characters and a kind of five, both
  // wider than their columns.
  serve(
      R"({"status":"library_items","items":[)"
      R"({"id":"i1","bot":"Ada","kind":"link","target":"https://dash","title":"Dash","added":"d"},)"
      R"({"bot":"Ada","kind":"doc","target":"/bots/ada/docs/notes.md","added":"d"},)"
      R"({"id":"i-0123456789","bot":"Ada","kind":"image","target":"/tmp/shot.png","added":"d"}]})");
  auto library = nolm({"bot", "library", "ls"});
  EXPECT_EQ(library.status, 0) << library.err;
  // The overlong id and "image" are printed whole with two spaces after them. A title follows the
  // target when there is one; without it the line ends at the target, with no spaces left over.
  EXPECT_EQ(library.out,
            "i1          link  https://dash  Dash\n"
            "-           doc   /bots/ada/docs/notes.md\n"
            "i-0123456789  image  /tmp/shot.png\n");
  // An item without an id or a title keeps both keys with null, so a reader of the JSON finds the
  // same keys in each item.
  auto library_json = nolm({"bot", "library", "ls", "--json"});
  EXPECT_NE(
      library_json.out.find(
          "{\n    \"id\": null,\n    \"bot\": \"Ada\",\n    \"kind\": \"doc\",\n    \"target\": "
          "\"/bots/ada/docs/notes.md\",\n    \"title\": null,\n    \"added\": \"d\"\n  }"),
      std::string::npos)
      << library_json.out;

  // An empty list with --json is still JSON: "[]" on standard output and nothing on standard
  // error, where the plain listings print a sentence such as "No bots." there instead. Each
  // command needs its own answer, as one of another kind would be an error.
  for (const auto& [args, empty] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"bot", "ls", "--json"}, R"({"status":"bots","bots":[]})"},
           {{"bot", "routine", "ls", "--json"}, R"({"status":"routines","routines":[]})"},
           {{"bot", "library", "ls", "--json"}, R"({"status":"library_items","items":[]})"}}) {
    serve(empty);
    auto run = nolm(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[]\n");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace nolm::testing
