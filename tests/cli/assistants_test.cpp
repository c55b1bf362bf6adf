// `nolm server assistant` against a fake app: the request each command sends
// to this machine's app, and what it prints of the pairing code and of the
// assistants signed in.

#include <gtest/gtest.h>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// These lines carry their dim pieces into a pipe or a file as well.
const std::string kDimOn = "\x1b[2m";
const std::string kResetOn = "\x1b[0m";

// The failing `add` case below expects this text too, so it goes to standard error whether the app
// then gives a code or an error. It is built from the two strings above, which have to stay
// defined first: globals of one file are initialised in the order they are written.
const std::string kStarting = kDimOn +
                              "Starting the public address if it is off. The first time takes "
                              "about a minute." +
                              kResetOn + "\n";

// The address and the code are fixed, so the test can spell them out in the text it expects. The
// number and the flag go in as bare JSON values, without quotes.
std::string pairing(int expires, bool read_only) {
  return R"({"status":"assistant_pairing","url":"https://host.example/mcp","code":"ABCD-EFGH","expires_in_secs":)" +
         std::to_string(expires) + R"(,"read_only":)" + (read_only ? "true" : "false") + "}";
}

TEST_F(Cli, AssistantAddPrintsTheAddressTheCodeAndTheAccessTheAnswerGives) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string request;  // from its "cmd" on
    std::string last_line;
  };
  // The time left is shown in whole minutes, rounded down: 600 / 60 gives 10, while 599 / 60 is
  // 9.98 and prints 9.
  const Case cases[] = {
      {{"server", "assistant", "add"},
       pairing(600, false),
       R"("cmd":"pair_assistant","readOnly":false})",
       kDimOn +
           "Good once, for 10 minutes. Full access: it can start, message and stop sessions, and "
           "answer their questions." +
           kResetOn + "\n"},
      {{"server", "assistant", "add", "--read-only"},
       pairing(599, true),
       R"("cmd":"pair_assistant","readOnly":true})",
       kDimOn + "Good once, for 9 minutes. Read-only: it can list and read sessions." + kResetOn +
           "\n"},
      // The sentence follows the answer, not the flag.
      {{"server", "assistant", "add", "--read-only"},
       pairing(600, false),
       R"("cmd":"pair_assistant","readOnly":true})",
       kDimOn +
           "Good once, for 10 minutes. Full access: it can start, message and stop sessions, and "
           "answer their questions." +
           kResetOn + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The answer has to be in place before the command runs. Each call also starts the list of
    // requests anew, which is why its size below is 1 in every pass.
    serve(c.answer);
    auto run = nolm(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, kStarting);
    EXPECT_EQ(run.out,
              "In Grok, Claude or ChatGPT, add a custom connector with this URL:\n\n"
              "   https://host.example/mcp\n\n"
              "When it asks you to sign in, enter this code:\n\n"
              "   ABCD-EFGH\n\n" +
                  c.last_line);
    auto sent = requests();
    // ASSERT rather than EXPECT: with an empty list, sent[0] would read out of bounds.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("{\"v\":")) << sent[0];
    // Cut at "cmd", so the value of "v" is left open while the rest, down to the closing brace and
    // the newline, must match byte for byte. Were there no "cmd", find would give npos and substr
    // would throw.
    EXPECT_EQ(sent[0].substr(sent[0].find("\"cmd\"")), c.request + "\n");
  }
}

TEST_F(Cli, AssistantLsAndRevokeListWhoIsSignedIn) {
  const std::string two =
      R"({"status":"assistants","assistants":[)"
      R"({"id":"a1","name":"Claude","access":"full","created":"2026-12-01T08:00:00Z","lastUsed":"2026-12-19T10:00:00.000Z"},)"
      R"({"id":"a2","name":"Grok","access":"read","created":"2026-12-01T08:00:00Z","lastUsed":""}]})";
  serve(two);
  auto listed = nolm({"server", "assistant", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // Of 2026-12-19T10:00:00.000Z the date alone is printed, and an empty lastUsed leaves the space
  // after "last used" at the end of the line. Two spaces part the fields and nothing is padded, so
  // names of different length shift what follows.
  EXPECT_EQ(listed.out,
            "a1  Claude  full  last used 2026-12-19\n"
            "a2  Grok  read  last used \n");
  // Reading the list does not empty it, so requests() can be called again for its element.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("cmd":"list_assistants")"), std::string::npos) << requests()[0];

  // A name kept from before names were cleaned can neither retitle the
  // terminal nor wipe its own line from the list.
  serve(
      R"({"status":"assistants","assistants":[)"
      R"({"id":"a3","name":"\u001b]0;x\u0007Evil\r\u001b[2K","access":"full","created":"2026-12-01T08:00:00Z","lastUsed":""}]})");
  auto raw = nolm({"server", "assistant", "ls"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, "a3  \\u{1b}]0;x\\u{7}Evil\\r\\u{1b}[2K  full  last used \n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("cmd":"list_assistants")"), std::string::npos) << requests()[0];

  // A revoke is answered with the list of those still signed in, here nobody. That list goes to
  // standard output and the confirmation to standard error.
  serve(R"({"status":"assistants","assistants":[]})");
  auto revoked = nolm({"server", "assistant", "revoke", "a1"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.err, "Signed out.\n");
  EXPECT_EQ(revoked.out, "No assistants connected. Connect one: nolm server assistant add\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(R"("cmd":"revoke_assistant","id":"a1")"), std::string::npos)
      << requests()[0];
}

TEST_F(Cli, AssistantCommandsFailWithTheAppsWordsAndNeverGoElsewhere) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
    std::string err;  // the whole text for status 1, a part of it for 2
    // 0 marks a line that is refused before the app is asked.
    size_t sent;
  };
  // Words the command line cannot accept, such as a revoke without its id, end with status 2. An
  // error from the app, an answer of the wrong kind and a --machine that does not apply end with
  // 1.
  const Case cases[] = {
      {{"server", "assistant", "ls"},
       R"({"status":"error","message":"remote access is not available in this build yet."})",
       1,
       "nolm: remote access is not available in this build yet.\n",
       1},
      // Another kind of answer is shown whole.
      {{"server", "assistant", "revoke", "a1"},
       R"({"status":"linked","issues":[]})",
       1,
       "nolm: unexpected answer from the server: ",
       1},
      {{"server", "assistant", "add"},
       R"({"status":"error","message":"Remote access was turned off."})",
       1,
       kStarting + "nolm: Remote access was turned off.\n",
       1},
      {{"server", "assistant", "revoke"}, "", 2, "id", 0},
      {{"--machine", "box", "server", "assistant", "ls"}, "", 1, "nolm: --machine takes ", 0},
      {{"server", "assistant"}, "", 2, "add", 0},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Lines that should send nothing get a usable answer as well, so a request that slips out
    // shows up in the count below.
    serve(c.answer.empty() ? R"({"status":"assistants","assistants":[]})" : c.answer);
    auto run = nolm(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Two status 1 texts are beginnings that end in a space, "unexpected answer from the server: "
    // and "--machine takes ". They fail this condition and are searched for instead, as the status
    // 2 texts are.
    if (c.status == 1 && c.sent == 1 && c.err.ends_with("\n")) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(requests().size(), c.sent);
  }

  // Hidden from the server's help, yet it runs.
  auto help = nolm({"server", "--help"});
  EXPECT_EQ(help.out.find("assistant"), std::string::npos) << help.out;
  auto own = nolm({"server", "assistant", "--help"});
  // The spaces on both sides tie the match to a row of the subcommand list, not to the same
  // letters inside a longer word.
  for (const char* sub : {"add", "ls", "revoke"})
    EXPECT_NE(own.out.find(std::string("  ") + sub + " "), std::string::npos) << own.out;
  // The id of revoke is named ID and carries no help text of its own.
  auto revoke = nolm({"server", "assistant", "revoke", "--help"});
  // With its two leading spaces this text is 16 characters long, the same 16 that
  // find_first_not_of starts from below: between there and the end of the line nothing but spaces
  // may stand.
  const auto at = revoke.out.find("  id ID REQUIRED");
  ASSERT_NE(at, std::string::npos) << revoke.out;
  // On a last line without a newline this is npos, and the length computed from it is so large
  // that substr takes all the rest.
  const auto end = revoke.out.find('\n', at);
  EXPECT_EQ(revoke.out.substr(at, end - at).find_first_not_of(' ', 16), std::string::npos)
      << revoke.out;
}

}  // namespace
}  // namespace nolm::testing
