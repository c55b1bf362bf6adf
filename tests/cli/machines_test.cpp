// `nolm machine` and `nolm secret` against a fake app: the request each
// command line sends, what it prints on which stream, and the checks that
// stop a run before anything is sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// Builds one machine as the app would describe it. error and unfinished are pasted in as raw JSON,
// so a caller passes null, a string with its own quotes or a whole array. The id is the name with
// "m-" in front, and the address is the same for every machine, whatever a test typed.
std::string server(const std::string& name, const std::string& status,
                   const std::string& error = "null", const std::string& unfinished = "") {
  std::string s = R"({"id":"m-)" + name + R"(","name":")" + name +
                  R"(","address":"ws://10.0.0.2:7317","status":")" + status + R"(","error":)" +
                  error;
  // With nothing passed the key is left out altogether, instead of being sent as null or an empty
  // array.
  if (!unfinished.empty()) s += R"(,"unfinished":)" + unfinished;
  return s + "}";
}
// Takes a finished summary, not a name, so that a test can also pass one written by hand with keys
// server() does not know.
std::string server_answer(const std::string& summary) {
  return R"({"status":"server","server":)" + summary + "}";
}

// The request from its "cmd" on, without the line feed.
std::string sent_command(const std::string& request) {
  // Whatever stands before "cmd" is not compared. A request without that key is returned whole, so
  // the failure message shows what was really sent.
  auto at = request.find("\"cmd\"");
  std::string rest = at == std::string::npos ? request : request.substr(at);
  // Takes off a single line feed; a second one would stay and break the comparison.
  if (rest.ends_with("\n")) rest.pop_back();
  return rest;
}

// One command line with the app's answer to it and everything the run must then do. All texts are
// compared whole, so a changed word in a message has to be changed here as well.
struct Case {
  std::vector<std::string> args;
  // Given to the fake app even where the run should stop early, so that an unwanted request would
  // have an answer waiting.
  std::string answer;
  std::string request;  // from "cmd" on; empty: nothing sent
  int status;
  std::string out;
  std::string err;
};

class CliCases : public Cli {
 protected:
  // Runs the cases in order against the fake app, with the same extra environment for each. The
  // status and both streams are checked before the request, so a wrong request still comes with
  // what the command printed.
  void run_cases(const std::vector<Case>& cases,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    for (const auto& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      // Names the command line in every failure of this round. The trace ends with the loop body,
      // so it does not carry over to the next case.
      SCOPED_TRACE(line);
      // The answer has to be in place before the command runs, since the command asks for it
      // straight away.
      serve(c.answer);
      auto run = nolm(c.args, env);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
      auto sent = requests();
      if (c.request.empty()) {
        // The message is built only when the check fails, and then sent has a first element to
        // show.
        EXPECT_TRUE(sent.empty()) << sent[0];
      } else {
        // A failed ASSERT leaves run_cases, so the later cases are not run. It also protects the
        // sent[0] on the next line.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent_command(sent[0]), c.request);
      }
    }
  }
};

TEST_F(CliCases, MachineCommandsSendTheirRequestAndSayWhatHappened) {
  // The line feed belongs to the test: the token has to arrive as "s3cret\n", not trimmed.
  write_file(dir_ / "token", "s3cret\n");
  const std::string added = server_answer(server("vps", "connected"));
  std::vector<Case> cases = {
      // The SSH words after the name, hyphens too; no token, stdin unread.
      {{"machine", "add", "vps", "ssh", "-p", "2222", "user@host"},
       added,
       R"("cmd":"add_server","name":"vps","address":"ssh -p 2222 user@host","token":null})",
       0,
       "",
       "Connecting to ssh -p 2222 user@host…\nAdded vps (ws://10.0.0.2:7317).\n"},
      // The file's token as stored, its line feed too.
      {{"machine", "add", "--token-file", "token", "b", "ws://127.0.0.1:7317"},
       added,
       R"("cmd":"add_server","name":"b","address":"ws://127.0.0.1:7317","token":"s3cret\n"})",
       0,
       "",
       "Connecting to ws://127.0.0.1:7317…\nAdded vps (ws://10.0.0.2:7317).\n"},
      // Standard input (here empty, not a terminal): no prompt, the empty token.
      {{"machine", "add", "b", "wss://relay.example/m/1"},
       added,
       R"("cmd":"add_server","name":"b","address":"wss://relay.example/m/1","token":""})",
       0,
       "",
       "Connecting to wss://relay.example/m/1…\nAdded vps (ws://10.0.0.2:7317).\n"},
      // The schemes are matched exactly: capitals make an SSH login.
      {{"machine", "add", "b", "WS://127.0.0.1:7317"},
       added,
       R"("cmd":"add_server","name":"b","address":"WS://127.0.0.1:7317","token":null})",
       0,
       "",
       "Connecting to WS://127.0.0.1:7317…\nAdded vps (ws://10.0.0.2:7317).\n"},
      {{"machine", "add", "--token-file", "token", "vps", "user@host"},
       added,
       "",
       1,
       "",
       "nolm: --token-file is for a ws:// address; an SSH machine's token is read over the "
       "login\n"},
      // A missing file fails before the connecting line.
      {{"machine", "add", "--token-file", "nowhere", "b", "ws://127.0.0.1:7317"},
       added,
       "",
       1,
       "",
       "nolm: could not read nowhere: No such file or directory (os error 2)\n"},
      {{"machine", "add", "b", "ws://127.0.0.1:1"},
       R"({"status":"error","message":"no Nolm server answers at ws://127.0.0.1:1"})",
       R"("cmd":"add_server","name":"b","address":"ws://127.0.0.1:1","token":""})",
       1,
       "",
       "Connecting to ws://127.0.0.1:1…\nnolm: no Nolm server answers at ws://127.0.0.1:1\n"},
      {{"machine", "rm", "b"},
       server_answer(server("b", "connected", "null", R"(["A","B"])")),
       R"("cmd":"remove_server","name":"b"})",
       0,
       "",
       "Warning: 2 tasks on b still looked unfinished (running, waiting on you, or an unmerged "
       "PR): \"A\", \"B\". Anything still running keeps running there.\n"
       "Removed b. Its tasks are cleared from this machine.\n"},
      {{"machine", "rm", "b"},
       server_answer(server("b", "off", "null", R"(["Only"])")),
       R"("cmd":"remove_server","name":"b"})",
       0,
       "",
       "Warning: 1 task on b still looked unfinished (running, waiting on you, or an unmerged "
       "PR): \"Only\". Anything still running keeps running there.\n"
       "Removed b. Its tasks are cleared from this machine.\n"},
      {{"machine", "rename", "b", ""},
       server_answer(server("10.0.0.2", "connected")),
       R"("cmd":"rename_server","name":"b","newName":""})",
       0,
       "",
       "Renamed it 10.0.0.2.\n"},
      {{"machine", "connect", "b"},
       server_answer(server("b", "connected", R"("stale")")),
       R"("cmd":"set_server_on","name":"b","on":true})",
       0,
       "",
       "b is connected.\n"},
      {{"machine", "connect", "b"},
       server_answer(server("b", "disconnected", R"("connection refused")")),
       R"("cmd":"set_server_on","name":"b","on":true})",
       1,
       "",
       "nolm: b did not connect: connection refused\n"},
      {{"machine", "connect", "b"},
       server_answer(server("b", "disconnected")),
       R"("cmd":"set_server_on","name":"b","on":true})",
       1,
       "",
       "nolm: b did not connect: disconnected\n"},
      {{"machine", "disconnect", "b"},
       server_answer(server("b", "off")),
       R"("cmd":"set_server_on","name":"b","on":false})",
       0,
       "",
       "b is disconnected. `nolm machine connect b` connects it again.\n"},
      {{"machine", "rm", "b"},
       R"({"status":"servers","servers":[]})",
       R"("cmd":"remove_server","name":"b"})",
       1,
       "",
       "nolm: the app answered \"servers\" to a different command — versions may disagree\n"},
      {{"--machine", "b", "machine", "ls"},
       added,
       "",
       1,
       "",
       "nolm: --machine takes session, draft, issue, browser, share and bot commands\n"},
  };
  // A login already listed as far: the answer (an older app's names what it
  // was listed as) is told as any add, under the name it now has.
  for (const std::string name : {"far2", "far"})
    cases.push_back(
        {{"machine", "add", name, "far@box"},
         server_answer(R"({"id":"m-1","name":")" + name +
                       R"(","address":"ssh far@box","status":"connected",)"
                       R"("error":null,"listedAs":"far"})"),
         R"("cmd":"add_server","name":")" + name + R"(","address":"far@box","token":null})",
         0,
         "",
         "Connecting to far@box…\nAdded " + name + " (ssh far@box).\n"});
  // No extra environment is passed: these commands need no calling session.
  run_cases(cases);
}

// Each example the help prints runs as printed: its words, a file it names
// in the working folder and, after "cat FILE |", that file on standard input.
TEST_F(CliCases, EveryExampleOfMachineAddsHelpRunsAsPrinted) {
  // The help text is itself the input here, so an example that no longer parses, or that sends
  // something else, fails the test.
  auto help = nolm({"machine", "add", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> examples;
  // Without the heading, find gives npos and substr throws, which fails the test as well.
  std::istringstream lines(help.out.substr(help.out.find("Examples:")));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  ")) examples.push_back(line.substr(2));
  // The exact count keeps the loop from passing on an empty list. Adding or removing an example in
  // the help means changing it.
  ASSERT_EQ(examples.size(), 5u) << help.out;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    // Words are split at white space alone, with no shell involved, so an example that relied on
    // quotes would come apart here.
    std::istringstream words(example);
    std::vector<std::string> args;
    std::optional<std::string> input;
    for (std::string word; words >> word;) args.push_back(word);
    // For "cat FILE | nolm ..." the first three words are cat, the file and the bar. Erasing them
    // leaves a command line that starts at nolm, and the file's content goes in as standard input.
    if (args[0] == "cat") {
      write_file(dir_ / args[1], "piped-token\n");
      input = "piped-token\n";
      args.erase(args.begin(), args.begin() + 3);
    }
    ASSERT_EQ(args[0], "nolm");
    // run_nolm takes the arguments alone, without the program's name.
    args.erase(args.begin());
    // This iterator is used again further down, so args must not be changed after this point.
    const auto file = std::ranges::find(args, "--token-file");
    if (file != args.end()) write_file(dir_ / *(file + 1), "filed-token\n");
    // The address: the words after the name, the option and its value aside.
    std::string address;
    // Words 0 to 2 are machine, add and the name, so the address starts at 3.
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--token-file") {
        // Steps over the option's value; the loop's own increment steps over the option itself.
        ++i;
        continue;
      }
      // Words are joined by single spaces, so ssh, -p, 2222 and user@host become "ssh -p 2222
      // user@host", the form the request carries.
      address += (address.empty() ? "" : " ") + args[i];
    }
    const bool ws = address.starts_with("ws://") || address.starts_with("wss://");
    const std::string token = !ws                  ? "null"
                              : file != args.end() ? R"("filed-token\n")"
                              : input              ? R"("piped-token\n")"
                                                   : R"("")";
    serve(server_answer(server(args[2], "connected")));
    // The run is started directly so that it can be given standard input, so the socket of the
    // fake app has to be named here.
    std::map<std::string, std::optional<std::string>> env{
        {"NOLM_ENDPOINT", (dir_ / "nolm.sock").string()}, {"NOLM_SESSION_ID", std::nullopt}};
    auto run = run_nolm(args, {.env = env, .cwd = dir_.path(), .input = input});
    EXPECT_EQ(run.status, 0) << run.err;
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u) << run.err;
    // Rebuilt from the example's own words, so the name and the address must reach the app exactly
    // as the help shows them.
    EXPECT_EQ(sent_command(sent[0]), R"("cmd":"add_server","name":")" + args[2] +
                                         R"(","address":")" + address + R"(","token":)" + token +
                                         "}");
  }
}

// The help of each argument, as the commands declare them: NEW_NAME and
// STATE have none (STATE's words stand in its value name).
TEST_F(CliCases, MachineArgumentsCarryTheirHelpTexts) {
  struct Row {
    std::vector<std::string> args;
    std::string value;  // the argument's value name in the help
    std::string help;   // its text; empty: none
  };
  // An empty help text is a claim too: the row fails if that argument ever gains a description.
  const Row rows[] = {
      {{"machine", "rename", "--help"}, "NAME", "The machine's name"},
      {{"machine", "rename", "--help"}, "NEW_NAME", ""},
      {{"machine", "rm", "--help"}, "NAME", "The machine's name"},
      {{"machine", "add", "--help"}, "NAME", "What to call it, as `--machine` names it"},
      {{"machine", "ls", "--help"}, "--json", "One JSON array, for reading with a program"},
      {{"machine", "share", "--help"}, "STATE:{on,off}", ""},
      {{"server", "tunnel", "--help"}, "STATE:{on,off}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1] + " " + row.value);
    auto help = nolm(row.args);
    ASSERT_EQ(help.status, 0) << help.err;
    std::istringstream lines(help.out);
    std::string line, found;
    // Takes the first line that has the value as a whole word. Comparing whole words keeps a
    // search for NAME from stopping at NEW_NAME.
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        if (word == row.value) found = line;
      }
      if (!found.empty()) break;
    }
    // Stops here when no line matched, as the code below needs the value to be in found.
    ASSERT_FALSE(found.empty()) << help.out;
    // What follows the name column: the help text alone.
    std::string rest = found.substr(found.find(row.value) + row.value.size());
    // Cuts everything up to and including each of these words where it occurs. From " TEXT
    // REQUIRED  The machine's name" the first pass leaves "  The machine's name", and the second
    // finds nothing more to cut.
    for (const char* word : {"REQUIRED", "TEXT"}) {
      if (auto at = rest.find(word); at != std::string::npos) rest.erase(0, at + std::strlen(word));
    }
    // Drops the spaces in front of the help text. If only spaces are left, all of them go, which
    // gives the empty string that the rows without help expect.
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                   : rest.find_first_not_of(' '));
    EXPECT_EQ(rest, row.help) << found;
  }
}

TEST_F(CliCases, MachineLsShowsTheErrorOnlyWhenNotConnected) {
  // Both machines carry an error, but only b is disconnected, so the plain list must show
  // "refused" and leave out "old news". The JSON form hides nothing: it prints both errors, and
  // the unfinished tasks of b as well.
  const std::string two = R"({"status":"servers","servers":[)" +
                          server("a", "connected", R"("old news")") + "," +
                          server("b", "disconnected", R"("refused")", R"(["T"])") + "]}";
  // An empty list differs by form. Plain output leaves stdout empty and says "No machines." on
  // stderr, while --json prints [] on stdout, so a program reading it still gets an array.
  run_cases({
      {{"machine", "ls"},
       two,
       R"("cmd":"list_servers"})",
       0,
       "a  ws://10.0.0.2:7317  connected\nb  ws://10.0.0.2:7317  disconnected  — refused\n",
       ""},
      {{"machine", "ls", "--json"},
       two,
       R"("cmd":"list_servers"})",
       0,
       "[\n  {\n    \"id\": \"m-a\",\n    \"name\": \"a\",\n    \"address\": "
       "\"ws://10.0.0.2:7317\",\n    \"status\": \"connected\",\n    \"error\": \"old news\"\n  "
       "},\n  {\n    \"id\": \"m-b\",\n    \"name\": \"b\",\n    \"address\": "
       "\"ws://10.0.0.2:7317\",\n    \"status\": \"disconnected\",\n    \"error\": \"refused\",\n "
       "   \"unfinished\": [\n      \"T\"\n    ]\n  }\n]\n",
       ""},
      {{"machine", "ls"},
       R"({"status":"servers","servers":[]})",
       R"("cmd":"list_servers"})",
       0,
       "",
       "No machines.\n"},
      {{"machine", "ls", "--json"},
       R"({"status":"servers","servers":[]})",
       R"("cmd":"list_servers"})",
       0,
       "[]\n",
       ""},
  });
}

TEST_F(CliCases, SecretCommandsNeverShowTheRequestId) {
  // The id from the environment becomes sessionId in request and cancel. path and ls run under it
  // too, but their requests do not carry it.
  const std::map<std::string, std::optional<std::string>> in_session = {{"NOLM_SESSION_ID", "s-1"}};
  // Split from the tail because the sentence about a replaced card goes between the two.
  const std::string asked = "Asked the user for TOKEN in a private card in this chat.";
  const std::string tail =
      " End your turn now and say you're waiting on it. Their answer reaches you as a message: "
      "the path of a file holding the value, or that they declined. Never ask for it in chat.\n";
  // The answers to secret request hold the id r-9, and since the output is compared whole,
  // printing it anywhere would fail. One answer can also set several fields at once, and the order
  // of precedence is fixed here: a path wins over bot, and bot wins over replaced. For ls, only a
  // secret with always set gets the note about use without asking.
  run_cases(
      {
          // Neither label nor url: neither key.
          {{"secret", "request", "TOKEN", "--reason", "To push"},
           R"({"status":"secret_requested","request_id":"r-9","name":"TOKEN","replaced":false})",
           R"("cmd":"request_secret","sessionId":"s-1","name":"TOKEN","reason":"To push"})",
           0,
           asked + tail,
           ""},
          {{"secret", "request", "TOKEN", "--reason", "To push", "--label", "GitHub", "--url",
            "https://example.com/t"},
           R"({"status":"secret_requested","request_id":"r-9","name":"TOKEN","replaced":true})",
           R"("cmd":"request_secret","sessionId":"s-1","name":"TOKEN","label":"GitHub","reason":"To push","url":"https://example.com/t"})",
           0,
           asked + " It replaces the card you posted for it before." + tail,
           ""},
          // The bot's chat has no replacement sentence.
          {{"secret", "request", "TOKEN", "--reason", "r"},
           R"({"status":"secret_requested","request_id":"r-9","name":"TOKEN","replaced":true,"bot":true})",
           R"("cmd":"request_secret","sessionId":"s-1","name":"TOKEN","reason":"r"})",
           0,
           "Asked the user for TOKEN in your bot's chat: your bot's machine keeps the secrets you "
           "use. End your turn now and say you're waiting on it. Their answer reaches you as a "
           "message: the path of a file here holding the value, or that they declined. Never ask "
           "for it in chat.\n",
           ""},
          // A saved secret wins over the bot's chat.
          {{"secret", "request", "TOKEN", "--reason", "r"},
           R"({"status":"secret_requested","request_id":"r-9","name":"TOKEN","replaced":false,"path":"/s/TOKEN","bot":true})",
           R"("cmd":"request_secret","sessionId":"s-1","name":"TOKEN","reason":"r"})",
           0,
           "TOKEN is saved on this machine and the user lets agents use it without asking, so no "
           "card went up. Its value is in /s/TOKEN. Use it inside the command that needs it, like "
           "<command> < /s/TOKEN, or TOKEN=\"$(cat /s/TOKEN)\" <command>. Never print, echo or "
           "copy the value.\n",
           ""},
          {{"secret", "cancel", "TOKEN"},
           R"({"status":"secret_cancelled","name":"TOKEN","withdrawn":true})",
           R"("cmd":"cancel_secret","sessionId":"s-1","name":"TOKEN"})",
           0,
           "Took back the card for TOKEN. It is gone from the chat, and no answer will come for "
           "it.\n",
           ""},
          {{"secret", "cancel", "TOKEN"},
           R"({"status":"secret_cancelled","name":"TOKEN","withdrawn":false})",
           R"("cmd":"cancel_secret","sessionId":"s-1","name":"TOKEN"})",
           0,
           "No card for TOKEN is open in this chat: it was answered, declined or taken back "
           "already, or never asked here. Nothing changed.\n",
           ""},
          {{"secret", "path", "TOKEN"},
           R"({"status":"secret_path","name":"TOKEN","path":"/s/TOKEN"})",
           R"("cmd":"secret_path","name":"TOKEN"})",
           0,
           "/s/TOKEN\n",
           ""},
          {{"secret", "ls"},
           R"({"status":"secrets","secrets":[{"name":"A","modified":"m","always":true},{"name":"B","modified":"m","always":false}]})",
           R"("cmd":"list_secrets"})",
           0,
           "A  (used without asking)\nB\n",
           ""},
          {{"secret", "ls"},
           R"({"status":"secrets","secrets":[]})",
           R"("cmd":"list_secrets"})",
           0,
           "",
           "No secrets saved on this machine.\n"},
          {{"secret", "path", "TOKEN"},
           R"({"status":"error","message":"TOKEN is asked for each time"})",
           R"("cmd":"secret_path","name":"TOKEN"})",
           1,
           "",
           "nolm: TOKEN is asked for each time\n"},
      },
      in_session);

  // Without a calling session, request and cancel send nothing; path and
  // ls need none.
  for (const std::optional<std::string>& session :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Runs once with the variable given no value and once with it empty; both must count as having
    // no calling session.
    const std::map<std::string, std::optional<std::string>> env = {{"NOLM_SESSION_ID", session}};
    run_cases(
        {
            {{"secret", "request", "TOKEN", "--reason", "r"},
             R"({"status":"secret_requested","request_id":"r-9","name":"TOKEN","replaced":false})",
             "",
             1,
             "",
             "nolm: run this from inside a Nolm session: the card goes in its chat.\n"},
            {{"secret", "cancel", "TOKEN"},
             R"({"status":"secret_cancelled","name":"TOKEN","withdrawn":true})",
             "",
             1,
             "",
             "nolm: run this from inside a Nolm session: it takes back that chat's own card.\n"},
            {{"secret", "path", "TOKEN"},
             R"({"status":"secret_path","name":"TOKEN","path":"/s/TOKEN"})",
             R"("cmd":"secret_path","name":"TOKEN"})",
             0,
             "/s/TOKEN\n",
             ""},
        },
        env);
  }
  // No usable answer is needed, because the missing option has to be caught while the arguments
  // are read.
  serve("{}");
  auto missing = nolm({"secret", "request", "TOKEN"}, in_session);
  // A command line that does not parse ends with 2, apart from the 1 that the failing commands
  // above end with.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--reason"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace nolm::testing
