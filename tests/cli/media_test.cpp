// `video add`, `image add` and `share` against a fake app: what each line
// sends, what it prints, and what stops it before anything is sent.

#include <gtest/gtest.h>

#include <sstream>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

// These tests run the command line through the Cli fixture: serve() sets the app's answer, nolm()
// runs one command with chosen environment values, and requests() gives the lines the app
// received. Each test checks both ends, the exact JSON sent and the exit status, output and error
// text that come back. Exit status 1 goes with a refusal by the program or the app, 2 with a line
// that cannot be parsed. Where a command has to stop early, an answer is still set up, so that a
// request sent by mistake would show in requests().
const std::string kFiled = R"({"status":"video","path":"/data/browser/recordings/s1/clip.mp4"})";
const std::string kNoSession =
    "nolm: which session? Pass --session <id>, or run this from inside a Nolm session.\n";

TEST_F(Cli, FilingAPictureOrAVideoSendsItsCanonicalPath) {
  // The expected requests are built from the resolved folder, because the temporary folder may
  // itself be reached through a link and the paths are compared as text.
  const fs::path folder = fs::weakly_canonical(dir_.path());
  write_file(folder / "shot.png", "png");
  write_file(folder / "run.mov", "mov");
  // The folder sub has to exist for sub/../run.mov to resolve on disk; the request then carries
  // the path without the detour.
  fs::create_directories(folder / "sub");
  serve(kFiled);
  auto image = nolm({"image", "add", "shot.png"}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_EQ(image.out, "/data/browser/recordings/s1/clip.mp4\n");
  EXPECT_EQ(image.err, "");
  // --session s9 wins over the caller's own session me, and the word after the file becomes the
  // name. The image request above has no name key at all, not an empty one.
  auto video = nolm({"video", "add", "sub/../run.mov", "login flow", "--session", "s9"},
                    {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(video.status, 0) << video.err;
  // One answer setup covered both runs, so both requests are here in the order sent, each a single
  // line ended by a newline.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{R"({"v":21,"cmd":"add_image","sessionId":"me","path":")" +
                                          (folder / "shot.png").string() + "\"}\n",
                                      R"({"v":13,"cmd":"add_video","sessionId":"s9","path":")" +
                                          (folder / "run.mov").string() +
                                          R"(","name":"login flow"})"
                                          "\n"}));

  // The file's kind is the app's to judge: shot.png is an existing file, so it passes the local
  // checks as a video, and the app's message comes out behind the "nolm: " prefix with status 1.
  serve(R"({"status":"error","message":"not a video"})");
  auto refused = nolm({"video", "add", "shot.png"}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: not a video\n");
}

TEST_F(Cli, FilingStopsBeforeSendingWithoutAFileOrASession) {
  write_file(dir_ / "shot.png", "png");
  serve(kFiled);
  struct Case {
    std::vector<std::string> args;
    // No value means the variable is not set, which is a different case from an empty string; both
    // have to end in the same question for a session.
    std::optional<std::string> caller;
    std::string err;
  };
  // shot.png is a plain file here, so shot.png/x fails with error 20 where a missing folder gives
  // error 2. The case with missing.mov and no caller proves the order of checks: it asks for the
  // session and says nothing of the file.
  const std::vector<Case> cases = {
      {{"video", "add", "missing.mov"},
       "me",
       "nolm: missing.mov: No such file or directory (os error 2). A video made on another "
       "machine has to be copied here first.\n"},
      {{"image", "add", "gone/shot.png"},
       "me",
       "nolm: gone/shot.png: No such file or directory (os error 2). A screenshot made on "
       "another machine has to be copied here first.\n"},
      {{"image", "add", "shot.png/x"},
       "me",
       "nolm: shot.png/x: Not a directory (os error 20). A screenshot made on another machine "
       "has to be copied here first.\n"},
      // The session is looked for first.
      {{"video", "add", "missing.mov"}, {}, kNoSession},
      {{"image", "add", "shot.png"}, "", kNoSession},
      {{"image", "add", "shot.png", "--machine", "box"},
       "me",
       "nolm: --machine takes session, draft, issue, browser, share and bot commands\n"},
      {{"upload", "shot.png", "--machine", "box"},
       "me",
       "nolm: --machine takes session, draft, issue, browser, share and bot commands\n"},
  };
  for (const auto& c : cases) {
    // Every case needs at least three arguments for this index to exist.
    SCOPED_TRACE(c.args[2]);
    auto run = nolm(c.args, {{"NOLM_SESSION_ID", c.caller}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Leaving out the file is a parsing error, hence 2 and not the 1 of the cases above.
  EXPECT_EQ(nolm({"video", "add"}, {{"NOLM_SESSION_ID", "me"}}).status, 2);
  EXPECT_TRUE(requests().empty());
}

// Takes port() objects already joined by commas; an empty string gives an answer with an empty
// list.
std::string shared(const std::string& ports) {
  return R"({"status":"shared","shares":[)" + ports + "]}";
}
// One entry of the app's list. port(3000) gives port 3000, a url whose host starts with p3000, and
// session "me", so a printed link shows which entry was picked.
std::string port(int number, const std::string& session = "me") {
  return R"({"port":)" + std::to_string(number) + R"(,"url":"https://p)" + std::to_string(number) +
         R"(.share.example","sessionId":")" + session + "\"}";
}

// Covers every spelling of start, stop and ls in one table: arguments and caller go in, the app's
// answer is fixed, and the request and both output streams are compared whole.
TEST_F(Cli, ShareSendsOneRequestAndPrintsTheLink) {
  // The different spellings of start have to end in this same request: with or without the verb,
  // and with the session from the environment or from --session before or after the verb.
  const std::string start =
      R"({"v":8,"cmd":"share","sessionId":"S","action":{"verb":"start","port":5173}})";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> caller;
    std::string answer;
    // Written without the closing newline, which the comparison at the end of the loop adds.
    std::string request;
    std::string out, err;
    // Only the failing cases spell out a status.
    int status = 0;
  };
  // The answer may list several links, and start prints the one with the requested port: 3000 and
  // 5173 come back, only p5173 is printed. If just 3000 comes back, that counts as nothing shared.
  // An explicit empty --session is sent as it is, unlike an empty environment value. For ls, the
  // caller becomes parentSessionId and --session X leaves no trace in the request. "Nothing
  // shared." goes to the error stream, so standard output stays empty, while --json prints an
  // empty array there.
  const std::vector<Case> cases = {
      {{"share", "start", "5173"},
       "S",
       shared(port(3000) + "," + port(5173)),
       start,
       "https://p5173.share.example\n",
       ""},
      {{"share", "5173"}, "S", shared(port(5173)), start, "https://p5173.share.example\n", ""},
      {{"share", "start", "5173", "--session", "S"},
       "me",
       shared(port(5173)),
       start,
       "https://p5173.share.example\n",
       ""},
      {{"share", "--session", "S", "start", "5173"},
       {},
       shared(port(5173)),
       start,
       "https://p5173.share.example\n",
       ""},
      {{"share", "--session", "S", "5173"},
       {},
       shared(port(5173)),
       start,
       "https://p5173.share.example\n",
       ""},
      {{"share", "start", "5173"},
       "S",
       shared(port(3000)),
       start,
       "",
       "nolm: the app shared nothing\n",
       1},
      {{"share", "start", "5173"},
       "S",
       R"({"status":"error","message":"nothing in this session is serving port 5173. Only the session's own dev servers can be shared."})",
       start,
       "",
       "nolm: nothing in this session is serving port 5173. Only the session's own dev servers "
       "can be shared.\n",
       1},
      {{"share", "stop", "5173"},
       "S",
       shared(port(3000)),
       R"({"v":8,"cmd":"share","sessionId":"S","action":{"verb":"stop","port":5173}})",
       "",
       ""},
      {{"share", "stop", "0", "--session", ""},
       "S",
       shared(""),
       R"({"v":8,"cmd":"share","sessionId":"","action":{"verb":"stop","port":0}})",
       "",
       ""},
      {{"--machine", "box", "share", "start", "65535"},
       "S",
       shared(port(65535)),
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"share","sessionId":"S","action":{"verb":"start","port":65535}}})",
       "https://p65535.share.example\n",
       ""},
      {{"share", "ls"},
       {},
       shared(""),
       R"({"v":10,"cmd":"list_shares","all":false,"projectPath":null,"parentSessionId":null})",
       "",
       "Nothing shared.\n"},
      {{"share", "ls", "--all", "--json", "--session", "X"},
       "me",
       shared(""),
       R"({"v":10,"cmd":"list_shares","all":true,"projectPath":null,"parentSessionId":"me"})",
       "[]\n",
       ""},
      {{"share", "ls"},
       {},
       shared(port(3000, "s1") + "," + port(5173, "s2")),
       R"({"v":10,"cmd":"list_shares","all":false,"projectPath":null,"parentSessionId":null})",
       "s1  3000  https://p3000.share.example\ns2  5173  https://p5173.share.example\n",
       ""},
      {{"share", "ls", "--json"},
       {},
       shared(port(3000, "s1")),
       R"({"v":10,"cmd":"list_shares","all":false,"projectPath":null,"parentSessionId":null})",
       "[\n  {\n    \"port\": 3000,\n    \"url\": \"https://p3000.share.example\",\n    "
       "\"sessionId\": \"s1\"\n  }\n]\n",
       ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Set anew for each case; the check below expects a single request, so earlier cases must not
    // be left in the record.
    serve(c.answer);
    auto run = nolm(c.args, {{"NOLM_SESSION_ID", c.caller}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(requests(), std::vector<std::string>{c.request + "\n"});
  }
}

TEST_F(Cli, ShareListsThisProjectsLinks) {
  // The relative name proj is sent as an absolute path, compared here as text with links in the
  // temporary folder already resolved.
  const fs::path folder = fs::weakly_canonical(dir_.path());
  fs::create_directories(folder / "proj");
  serve(shared(""));
  ASSERT_EQ(nolm({"share", "ls", "--project", "proj"}).status, 0);
  EXPECT_EQ(requests(),
            std::vector<std::string>{R"({"v":10,"cmd":"list_shares","all":false,"projectPath":")" +
                                     (folder / "proj").string() +
                                     R"(","parentSessionId":null})"
                                     "\n"});
}

// Separates two kinds of failure: a line without a usable verb or port ends with 2, and a complete
// line without a session ends with 1.
TEST_F(Cli, ShareWithoutAVerbOrASession) {
  serve(shared(port(5173)));
  auto bare = nolm({"share"}, {{"NOLM_SESSION_ID", "S"}});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: nolm share"), std::string::npos) << bare.err;
  // With an option but no verb the message names the missing verb, where the bare command above
  // shows its usage.
  auto no_verb = nolm({"share", "--session", "S"});
  EXPECT_EQ(no_verb.status, 2);
  EXPECT_TRUE(no_verb.err.starts_with("error: name a verb: start, stop or ls\n")) << no_verb.err;
  // 65536 is one past the highest port, and 99999 takes the same check through the spelling
  // without a verb. The first element names its type because the list's element type cannot be
  // deduced from nested braces alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"share", "start", "65536"},
                                        {"share", "start", "http"},
                                        {"share", "start"},
                                        {"share", "99999"}}) {
    auto run = nolm(args, {{"NOLM_SESSION_ID", "S"}});
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out, "");
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"share", "start", "5173"}, {"share", "stop", "5173"}}) {
    // No environment is passed and the port is valid, so the session is the only thing lacking.
    auto run = nolm(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kNoSession);
  }
  // Stands at the end to cover all the runs above, those with a session included.
  EXPECT_TRUE(requests().empty());
}

// What share's help pages say of their arguments: PORT of start and stop
// has no text of its own, --session is the same text on every page, and the
// bare `share <port>` spelling is hidden.
TEST_F(Cli, ShareHelpPagesDescribeTheirArguments) {
  // Gives the first line that has the word standing alone between blanks, or an empty string. A
  // word inside a longer one does not match: "PORT" would not find "PORT:INT".
  auto line_of = [](const std::string& page, const std::string& word) {
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string w;
      while (words >> w)
        if (w == word) return line;
    }
    return std::string();
  };
  const std::string session =
      "The session whose dev servers these are. Defaults to the session running this command";
  for (const char* verb : {"start", "stop"}) {
    SCOPED_TRACE(verb);
    auto help = nolm({"share", verb, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string port = line_of(help.out, "PORT:INT");
    ASSERT_FALSE(port.empty()) << help.out;
    // Nothing follows REQUIRED on the line, which is how an argument without a description shows.
    EXPECT_TRUE(port.ends_with("REQUIRED")) << port;
    EXPECT_EQ(help.out.find("The port"), std::string::npos) << help.out;
    EXPECT_TRUE(line_of(help.out, "--session").ends_with(session)) << help.out;
  }
  auto top = nolm({"share", "--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  // Searches the whole page, not single words, so the hidden port argument may not appear in the
  // usage line either.
  EXPECT_EQ(top.out.find("PORT"), std::string::npos) << top.out;
  EXPECT_TRUE(line_of(top.out, "--session").ends_with(session)) << top.out;
}

}  // namespace
}  // namespace nolm::testing
