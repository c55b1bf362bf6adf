// The `nolm` program against a fake app: switching a session's model, the
// session buttons, cards and reactions, issue links and drafts, with the
// request each command line sends and what it prints on which stream.

#include <gtest/gtest.h>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// Runs the `nolm` program through the Cli fixture and checks it from the outside. In a typical
// test serve() sets the app's answer, nolm() runs one command line with a chosen environment, and
// the exit status, both output streams and the lines returned by requests() are compared with
// literal text. The earlier tests pin what is sent, or that nothing is; the later ones pin how an
// answer is worded and on which stream. Answers are JSON text pasted together from summary(),
// session_answer() and draft(), so quotes and closing braces have to balance across the pieces.
// One serve() stays in force for the runs after it until the next serve() replaces it.
const std::string kSid = "0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6f";

// `rest` is the tail of the session object and has to bring that object's closing brace itself, as
// the default does; the body adds only the brace of the outer answer. Extra session fields such as
// "machine" or "held" are therefore passed inside `rest`, before its brace.
std::string session_answer(const std::string& title = "T",
                           const std::string& rest = R"("parentSessionId":null,"hidden":false})") {
  return R"({"status":"session","session":)" + summary("s1", title, "null", "null", rest) + "}";
}
// The model and "changed" are siblings of "session", not part of it: summary() returns a complete
// object, and the fields that follow belong to the answer around it.
const std::string kModel =
    R"({"status":"model","session":)" + summary("s1", "T") + R"(,"model":"opus","changed":true})";
// Besides answering the issue commands, this serves as the wrong kind of answer in the tests that
// expect a "different command" error, so its status must stay one that the session and draft
// commands don't accept.
const std::string kLinked = R"({"status":"linked","issues":[]})";
const std::string kDraft =
    R"({"status":"draft","draft":{"id":"d1","prompt":"p","projectPath":"/p","harness":"claude_code","model":"opus","effort":null,"useWorktree":true,"created":"2026-12-19T10:00:00.000Z"}})";
const std::string kDrafts = R"({"status":"drafts","drafts":[]})";
const std::string kCreated = R"({"status":"created","session":)" + summary("s2", "T") + "}";

// Compares whole request lines, so key order, explicit nulls and the "v" number are all pinned.
// "v" depends on the options as well as the command: a plain `draft new` sends 7, the case with
// --fast and --base sends 10, and the one with --permission-mode sends 29. With --machine the
// "on_machine" envelope carries its own "v" of 12, and the set_model request inside it has none,
// though set_model sent directly carries 22.
TEST_F(Cli, EachCommandLineSendsItsRequestAsTyped) {
  struct Case {
    std::vector<std::string> args;
    // `{}` is an empty optional, meaning no caller, while "" is a variable that is present but
    // empty. Both must count as being outside a session: `draft start d1` with "" sends a null
    // parentSessionId, where "me" would be sent as the parent.
    std::optional<std::string> caller;  // NOLM_SESSION_ID
    // Has to be of the kind the command expects. A mismatched status makes the program exit with
    // 1, and the status check in the loop would fail even if the request was right.
    std::string answer;
    std::string request;  // the whole line, without its "\n"
  };
  // Opens the "issues" array and leaves it open, so each case that uses it supplies the issue
  // objects and the closing bracket. It fits just the cases where the session comes from the
  // caller "me" and not from the arguments.
  const std::string tag_me = R"("sessionId":"me","issues":[)";
  // Some rows mark the edges of argument parsing. Issue numbers may carry leading "#" signs or a
  // plus, so "##18" becomes 18 and "+3" becomes 3, and 18446744073709551615, the largest unsigned
  // 64-bit value, still fits. A first issue argument shaped like kSid, in either letter case, is
  // taken as the session; with a final "g" in place of a hex digit it is sent as an issue. "--"
  // lets a title or prompt begin with a dash. `session need` sends "" when no text is given, but
  // sends blanks untrimmed.
  const std::vector<Case> cases = {
      // The model: nothing is read from the calling session; both null asks only.
      {{"session", "model", "s1"},
       "me",
       kModel,
       R"({"v":22,"cmd":"set_model","sessionId":"s1","model":null,"effort":null})"},
      {{"session", "model", "s1", "opus", "--effort", "high"},
       {},
       kModel,
       R"({"v":22,"cmd":"set_model","sessionId":"s1","model":"opus","effort":"high"})"},
      {{"session", "model", "--effort", "ultra", "s1"},
       {},
       kModel,
       R"({"v":22,"cmd":"set_model","sessionId":"s1","model":null,"effort":"ultra"})"},
      {{"--machine", "box", "session", "model", "s1", "Fable"},
       {},
       kModel,
       R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"set_model","sessionId":"s1","model":"Fable","effort":null}})"},
      // The session buttons name their session and never read the caller.
      {{"session", "rename", "s1", "New title"},
       "me",
       session_answer(),
       R"({"v":10,"cmd":"rename_session","sessionId":"s1","title":"New title"})"},
      {{"session", "rename", "s1", "--", "-dash"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"rename_session","sessionId":"s1","title":"-dash"})"},
      {{"session", "stop", "s1"},
       "me",
       session_answer(),
       R"({"v":10,"cmd":"stop_session","sessionId":"s1"})"},
      {{"session", "settle", "s1"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"settle_session","sessionId":"s1","settled":true,"deleteWorktree":false})"},
      {{"session", "settle", "--delete-worktree", "s1"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"settle_session","sessionId":"s1","settled":true,"deleteWorktree":true})"},
      {{"session", "unsettle", "s1"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"settle_session","sessionId":"s1","settled":false,"deleteWorktree":false})"},
      {{"session", "set-aside", "s1"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"set_aside","sessionId":"s1","aside":true})"},
      {{"session", "unset-aside", "s1"},
       {},
       session_answer(),
       R"({"v":10,"cmd":"set_aside","sessionId":"s1","aside":false})"},
      {{"session", "detach", "s1"},
       "me",
       session_answer(),
       R"({"v":25,"cmd":"detach_session","sessionId":"s1"})"},
      {{"session", "attach", "s1", "--bot", "Ada Lovelace"},
       "me",
       session_answer(),
       R"({"v":26,"cmd":"attach_session","sessionId":"s1","bot":"Ada Lovelace"})"},
      {{"session", "need", "s1", "Pick: keep or drop"},
       {},
       session_answer(),
       R"({"v":19,"cmd":"set_need","sessionId":"s1","need":"Pick: keep or drop"})"},
      {{"session", "need", "s1"},
       {},
       session_answer(),
       R"({"v":19,"cmd":"set_need","sessionId":"s1","need":""})"},
      {{"session", "need", "s1", "  "},
       {},
       session_answer(),
       R"({"v":19,"cmd":"set_need","sessionId":"s1","need":"  "})"},
      // Cards and reactions go to the calling session's chat.
      {{"session", "merge-card", "task-1"},
       "me",
       R"({"status":"merge_card","number":7,"url":"u","title":"t"})",
       R"({"v":18,"cmd":"merge_card","sessionId":"me","taskSessionId":"task-1"})"},
      {{"session", "issue-card", "owner/repo", "12", "#15", "##18", "+3", "18446744073709551615"},
       "me",
       R"({"status":"issue_card","issues":[]})",
       R"({"v":27,"cmd":"issue_card","sessionId":"me","repo":"owner/repo","numbers":[12,15,18,3,18446744073709551615]})"},
      {{"session", "react", "like"},
       "me",
       R"({"status":"reacted","emoji":"👍"})",
       R"({"v":20,"cmd":"react","sessionId":"me","emoji":"like"})"},
      {{"session", "react", "❤️"},
       "me",
       R"({"status":"reacted","emoji":"❤️"})",
       R"({"v":20,"cmd":"react","sessionId":"me","emoji":"❤️"})"},
      // Issue links: the session first, with --session, or the caller's.
      {{"issue", "link", "NOL-53"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues",)" + tag_me +
           R"({"identifier":"NOL-53","title":null,"url":null}],"unlink":false})"},
      {{"issue", "link", kSid, "NOL-53"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues","sessionId":")" + kSid +
           R"(","issues":[{"identifier":"NOL-53","title":null,"url":null}],"unlink":false})"},
      {{"issue", "link", "0190A4C2-7B1E-7C3D-9E4F-1A2B3C4D5E6F", "#12"},
       {},
       kLinked,
       R"({"v":6,"cmd":"link_issues","sessionId":"0190A4C2-7B1E-7C3D-9E4F-1A2B3C4D5E6F","issues":[{"identifier":"#12","title":null,"url":null}],"unlink":false})"},
      {{"issue", "link", "--session", "s9", "NOL-53", "owner/repo#12"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues","sessionId":"s9","issues":[{"identifier":"NOL-53","title":null,"url":null},{"identifier":"owner/repo#12","title":null,"url":null}],"unlink":false})"},
      {{"issue", "link", "nol-53", "--title", "Fix it", "--url", "https://t/53"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues",)" + tag_me +
           R"({"identifier":"nol-53","title":"Fix it","url":"https://t/53"}],"unlink":false})"},
      // Not hexadecimal in every group: an issue like the next.
      {{"issue", "link", "0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6g", "NOL-1"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues",)" + tag_me +
           R"({"identifier":"0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6g","title":null,"url":null},{"identifier":"NOL-1","title":null,"url":null}],"unlink":false})"},
      {{"issue", "unlink", "NOL-53"},
       "me",
       kLinked,
       R"({"v":6,"cmd":"link_issues",)" + tag_me +
           R"({"identifier":"NOL-53","title":null,"url":null}],"unlink":true})"},
      // Drafts.
      {{"draft", "new", "park this"},
       {},
       kDraft,
       R"({"v":7,"cmd":"create_draft","prompt":"park this","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":null,"base":null,"permissionMode":null})"},
      {{"draft", "new", "--model", "opus", "--effort", "max", "--harness", "codex", "--fast",
        "--base", "main", "--", "-p"},
       "me",
       kDraft,
       R"({"v":10,"cmd":"create_draft","prompt":"-p","projectPath":null,"model":"opus","effort":"max","harness":"codex","parentSessionId":"me","fast":true,"base":"main","permissionMode":null})"},
      {{"draft", "new", "p", "--permission-mode", "plan"},
       {},
       kDraft,
       R"({"v":29,"cmd":"create_draft","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"fast":null,"base":null,"permissionMode":"plan"})"},
      {{"draft", "ls"},
       "me",
       kDrafts,
       R"({"v":7,"cmd":"list_drafts","all":true,"projectPath":null,"parentSessionId":null})"},
      {{"draft", "ls", "--all", "--json"},
       {},
       kDrafts,
       R"({"v":7,"cmd":"list_drafts","all":true,"projectPath":null,"parentSessionId":null})"},
      {{"draft", "rm", "d1"}, "me", kDraft, R"({"v":7,"cmd":"remove_draft","id":"d1"})"},
      {{"draft", "start", "d1"},
       "me",
       kCreated,
       R"({"v":7,"cmd":"start_draft","id":"d1","parentSessionId":"me"})"},
      {{"draft", "start", "d1"},
       "",
       kCreated,
       R"({"v":7,"cmd":"start_draft","id":"d1","parentSessionId":null})"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments are just a label: SCOPED_TRACE prints them with a failure, which would
    // otherwise not show which row of the table it came from.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    serve(c.answer);
    auto run = nolm(c.args, {{"NOLM_SESSION_ID", c.caller}});
    EXPECT_EQ(run.status, 0) << run.err;
    // A one-element vector also proves that the run sent nothing extra, such as a second request
    // or a retry.
    EXPECT_EQ(requests(), std::vector<std::string>{c.request + "\n"});
  }
}

// Complements the `draft ls` rows above: without a project the request says "all":true even when
// --all is not typed, while with --project "all" is true only if --all is given too.
TEST_F(Cli, DraftLsWithAProjectSendsItsPathAndTheAllFlag) {
  // The expected path is made canonical because the program sends a resolved path and the
  // temporary directory may be reached through a symbolic link. Both "." and the directory with a
  // trailing slash must come out as this same string, which also means the program has to run with
  // dir_ as its working directory.
  const std::string folder = std::filesystem::weakly_canonical(dir_.path()).string();
  serve(kDrafts);
  ASSERT_EQ(nolm({"draft", "ls", "--project", "."}).status, 0);
  ASSERT_EQ(nolm({"draft", "ls", "--all", "--project", dir_.path().string() + "/"}).status, 0);
  // Both runs share one serve(), so two lines are expected, in the order of the runs. The "\n"
  // stands in an ordinary literal beside the raw one because a raw string would keep the backslash
  // and the n as two characters.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            R"({"v":7,"cmd":"list_drafts","all":false,"projectPath":")" + folder +
                                R"(","parentSessionId":null})"
                                "\n",
                            R"({"v":7,"cmd":"list_drafts","all":true,"projectPath":")" + folder +
                                R"(","parentSessionId":null})"
                                "\n"}));
}

TEST_F(Cli, WhatStopsARunBeforeAnythingIsSent) {
  // An answer is ready although none should be needed: a command line that wrongly got through
  // would then complete and leave its request behind for the last check to find.
  serve(kLinked);
  // Status 2 is a usage error from the parser and status 1 a refusal by the command's own checks.
  // Only a part of the status 2 text is compared, so the usage wording around it can change
  // without touching this table; status 1 messages have to match to the last character.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> caller;
    int status;
    std::string err;  // the whole text for status 1, a part of it for 2
  };
  // 18446744073709551616 is one more than the largest value accepted above, so it must be refused
  // and not wrap to 0. "-4" needs "--" before it to reach the number check instead of being read
  // as an option. For issue links, naming the session twice is an error even when both ids are
  // equal, and `--session s9` with just kSid gets that message, not the one about missing issues,
  // which shows the order of the checks. A leading kSid does not count as an issue for --title and
  // --url.
  const std::vector<Case> cases = {
      // The parser's usage errors.
      {{"session", "model"}, {}, 2, "session_id"},
      {{"session", "rename", "s1"}, {}, 2, "title"},
      {{"session", "attach", "s1"}, {}, 2, "--bot"},
      {{"session", "stop", "s1", "s2"}, {}, 2, "s2"},
      {{"session", "issue-card", "o/r", "#"}, "me", 2, "\"#\" is not an issue number"},
      {{"session", "issue-card", "o/r", "12", "1a"}, "me", 2, "\"1a\" is not an issue number"},
      {{"session", "issue-card", "o/r", "--", "-4"}, "me", 2, "\"-4\" is not an issue number"},
      {{"session", "issue-card", "o/r", "18446744073709551616"},
       "me",
       2,
       "\"18446744073709551616\" is not an issue number"},
      {{"session", "issue-card", "o/r"}, "me", 2, "numbers"},
      {{"issue", "link"}, "me", 2, "issues"},
      {{"draft", "new"}, {}, 2, "prompt"},
      {{"draft", "rm"}, {}, 2, "id"},
      {{"draft", "ls", "--bogus"}, {}, 2, "--bogus"},
      // Outside a session.
      {{"session", "merge-card", "t1"},
       {},
       1,
       "nolm: run this from inside a Nolm session: the card goes in its chat.\n"},
      {{"session", "issue-card", "o/r", "1"},
       "",
       1,
       "nolm: run this from inside a Nolm session: the card goes in its chat.\n"},
      {{"session", "react", "like"},
       {},
       1,
       "nolm: run this from inside a bot's chat: the reaction goes on its user's message.\n"},
      // The issue link checks, in their order.
      {{"issue", "link", "--session", kSid, kSid, "NOL-1"},
       "me",
       1,
       "nolm: name the session once: --session, or before the issues\n"},
      {{"issue", "link", "--session", "s9", kSid},
       {},
       1,
       "nolm: name the session once: --session, or before the issues\n"},
      {{"issue", "unlink", "NOL-53"},
       "",
       1,
       "nolm: no session named, and NOLM_SESSION_ID is not set: name the session, as printed by "
       "`nolm session ls`\n"},
      {{"issue", "link", kSid}, {}, 1, "nolm: name at least one issue, like NOL-53\n"},
      {{"issue", "link", "NOL-1", "NOL-2", "--title", "T"},
       "me",
       1,
       "nolm: --title and --url describe one issue, so name one\n"},
      {{"issue", "link", kSid, "NOL-1", "NOL-2", "--url", "u"},
       {},
       1,
       "nolm: --title and --url describe one issue, so name one\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto run = nolm(c.args, {{"NOLM_SESSION_ID", c.caller}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    if (c.status == 1) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  // Covers all the rows at once and lies outside the traces, so a failure here shows what was sent
  // but not which row sent it.
  EXPECT_TRUE(requests().empty());
}

// Three wordings are told apart. With neither a model nor an effort typed the line says "runs on";
// otherwise "changed" picks between "moves to ... from its next turn" and "is already set to". The
// values come from the answer, not the arguments: `--effort low` answered with a null effort
// prints "moves to opus" with no effort at all.
TEST_F(Cli, SessionModelSaysWhatItRunsOn) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // after "status"
    std::string err;
  };
  const std::string here = summary("s1", "Fix it");
  // The machine sits inside the session object, hence in the last argument of summary(), and adds
  // " on box" after the title.
  const std::string there = summary("s1", "Fix it", "null", "null",
                                    R"("parentSessionId":null,"hidden":false,"machine":"box"})");
  const std::vector<Case> cases = {
      // Asked nothing: the runs-on line whatever "changed" says.
      {{"s1"},
       here + R"(,"model":"opus","effort":"high","changed":true)",
       "\"Fix it\" runs on opus at high effort.\n"},
      {{"s1"}, there + R"(,"model":"gpt-5","changed":false)", "\"Fix it\" on box runs on gpt-5.\n"},
      {{"s1", "sonnet"},
       here + R"(,"model":"sonnet","effort":"medium","changed":true)",
       "\"Fix it\" moves to sonnet at medium effort from its next turn.\n"},
      {{"s1", "--effort", "high"},
       there + R"(,"model":"opus","effort":"high","changed":false)",
       "\"Fix it\" on box is already set to opus at high effort.\n"},
      {{"s1", "--effort", "low"},
       here + R"(,"model":"opus","effort":null,"changed":true)",
       "\"Fix it\" moves to opus from its next turn.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // c.answer begins with a complete session object and goes on with its sibling fields, so only
    // the outer brace is left to close.
    serve(R"({"status":"model","session":)" + c.answer + "}");
    std::vector<std::string> args{"session", "model"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = nolm(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  serve(R"({"status":"error","message":"opus takes no effort level"})");
  auto refused = nolm({"session", "model", "s1", "--effort", "ultra"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: opus takes no effort level\n");
  // A well-formed answer of another kind must be reported as a failure, naming the status
  // received, and not be printed as if it were about a model.
  serve(session_answer());
  auto other = nolm({"session", "model", "s1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "nolm: the app answered \"session\" to a different command — versions may disagree\n");
}

TEST_F(Cli, SessionButtonsConfirmWithTheTitleOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The title printed is the one in the answer: `rename s1 x` still confirms with the served
  // title. A need line of " \t " is confirmed as cleared, although the request test above shows
  // blanks being sent as typed, so the blank check here concerns the wording and not the request.
  const std::vector<Case> cases = {
      {{"rename", "s1", "x"}, "Renamed it \"Fix “it”\".\n"},
      {{"stop", "s1"}, "Stopped \"Fix “it”\".\n"},
      {{"settle", "s1"}, "Settled \"Fix “it”\".\n"},
      {{"settle", "s1", "--delete-worktree"}, "Settled, worktree deleted: \"Fix “it”\".\n"},
      {{"unsettle", "s1"}, "Unsettled \"Fix “it”\".\n"},
      {{"set-aside", "s1"}, "Set aside \"Fix “it”\".\n"},
      {{"unset-aside", "s1"}, "Brought back \"Fix “it”\".\n"},
      {{"detach", "s1"}, "Detached \"Fix “it”\".\n"},
      {{"attach", "s1", "--bot", "Ada"}, "Attached \"Fix “it”\".\n"},
      {{"need", "s1", "Pick one"}, "Set the need line on \"Fix “it”\".\n"},
      {{"need", "s1"}, "Cleared the need line on \"Fix “it”\".\n"},
      {{"need", "s1", " \t "}, "Cleared the need line on \"Fix “it”\".\n"},
  };
  // The curly quotes inside the title have to come through unchanged within the straight quotes
  // that the program adds.
  serve(session_answer("Fix “it”"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"session"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = nolm(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Held for a machine that does not answer: the id, and where it lands.
  serve(session_answer("T",
                       R"("parentSessionId":null,"hidden":false,"machine":"mini","held":true})"));
  // With "held" the message names the id s1, not the title "T", and still exits with 0, since the
  // action is accepted and waits for the machine.
  auto held = nolm({"session", "set-aside", "s1"});
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "Set aside s1. mini is not reachable, so it lands there once it is.\n");
  // Held with no "machine" in the session: the sentence falls back to "its machine", and the
  // worktree wording of the settle command is kept.
  serve(session_answer("T", R"("parentSessionId":null,"hidden":false,"held":true})"));
  auto nameless = nolm({"session", "settle", "s1", "--delete-worktree"});
  EXPECT_EQ(nameless.err,
            "Settled, worktree deleted: s1. its machine is not reachable, so it lands there once "
            "it is.\n");

  serve(R"({"status":"error","message":"session s1 is mid-turn — stop it first"})");
  auto refused = nolm({"session", "settle", "s1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "nolm: session s1 is mid-turn — stop it first\n");
  serve(kLinked);
  EXPECT_EQ(nolm({"session", "stop", "s1"}).err,
            "nolm: the app answered \"linked\" to a different command — versions may disagree\n");
}

TEST_F(Cli, CardsAndReactionsConfirmOnStandardError) {
  // The card and reaction commands refuse to run without a caller, so each run in this test needs
  // this environment to get as far as the answer.
  const std::map<std::string, std::optional<std::string>> inside = {{"NOLM_SESSION_ID", "me"}};
  serve(
      R"({"status":"merge_card","number":42,"url":"https://github.com/o/r/pull/42","title":"Fix the parser"})");
  auto merge = nolm({"session", "merge-card", "t1"}, inside);
  EXPECT_EQ(merge.status, 0);
  EXPECT_EQ(merge.out, "");
  EXPECT_EQ(merge.err,
            "Posted a merge card for #42 \"Fix the parser\": https://github.com/o/r/pull/42\n");

  // The lines of the card come from the answer as ready text, each indented by two spaces; the
  // numbers typed are not echoed.
  serve(R"({"status":"issue_card","issues":["#12 Crash on start","#15 Slow list"]})");
  auto card = nolm({"session", "issue-card", "o/r", "12", "15"}, inside);
  EXPECT_EQ(card.status, 0);
  EXPECT_EQ(card.out, "");
  EXPECT_EQ(card.err, "Posted an issue card:\n  #12 Crash on start\n  #15 Slow list\n");

  // The argument "like" is sent as typed and the answer names the actual emoji, so the
  // confirmation shows 👍 and not the word.
  serve(R"({"status":"reacted","emoji":"👍"})");
  auto react = nolm({"session", "react", "like"}, inside);
  EXPECT_EQ(react.status, 0);
  EXPECT_EQ(react.out, "");
  EXPECT_EQ(react.err,
            "Reacted 👍 to the user's message. End your turn without writing anything.\n");

  serve(R"({"status":"error","message":"no open pull request on nolm/fix"})");
  auto refused = nolm({"session", "merge-card", "t1"}, inside);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: no open pull request on nolm/fix\n");
  serve(R"({"status":"merge_card","number":1,"url":"u","title":"t"})");
  EXPECT_EQ(nolm({"session", "react", "like"}, inside).err,
            "nolm: the app answered \"merge_card\" to a different command — versions may "
            "disagree\n");
}

TEST_F(Cli, IssueLinksPrintTheSessionsIssues) {
  const std::map<std::string, std::optional<std::string>> inside = {{"NOLM_SESSION_ID", "me"}};
  serve(
      R"({"status":"linked","issues":[{"identifier":"NOL-53","title":"Fix it","url":"https://t/53"},{"identifier":"owner/repo#12","title":"","url":""}]})");
  auto linked = nolm({"issue", "link", "NOL-53"}, inside);
  EXPECT_EQ(linked.status, 0);
  // Issues are the command's result and go to standard output, unlike the confirmations above. A
  // row is the identifier, a colon and a space, the title, two spaces and the URL; the separators
  // stay when the fields are empty, so the second row ends in three spaces.
  EXPECT_EQ(linked.out, "NOL-53: Fix it  https://t/53\nowner/repo#12:   \n");
  EXPECT_EQ(linked.err, "");

  // An empty list is a success: the note goes to standard error, and standard output stays empty
  // for whoever reads the rows.
  serve(kLinked);
  auto none = nolm({"issue", "unlink", "NOL-53"}, inside);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No issues on this session.\n");

  serve(R"({"status":"error","message":"12 is not an issue identifier"})");
  auto refused = nolm({"issue", "link", "12"}, inside);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: 12 is not an issue identifier\n");
}

// Arguments are pasted into the JSON without escaping. `effort` must be a JSON value, either null
// or a string with its own quotes like "\"high\"", and a line break in `prompt` is written "\\n"
// so that the program, and not the C++ compiler, decodes it.
std::string draft(const std::string& id, const std::string& prompt, bool worktree,
                  const std::string& effort = "null") {
  return R"({"id":")" + id + R"(","prompt":")" + prompt +
         R"(","projectPath":"/p","harness":"codex","model":"gpt-5","effort":)" + effort +
         R"(,"useWorktree":)" + (worktree ? "true" : "false") +
         R"(,"created":"2026-12-19T10:00:00.000Z"})";
}

TEST_F(Cli, DraftsListedAsRowsOrJson) {
  serve(R"({"status":"drafts","drafts":[)" +
        draft("d1", "\\n  \\r\\nFirst line\\r\\nsecond", true) + "," +
        draft("d2", "In the checkout", false, "\"high\"") + "," + draft("d3", "   ", true) + "]}");
  auto rows = nolm({"draft", "ls"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.err, "");
  // A row shows the first prompt line that isn't blank, trimmed: d1 skips an empty line and one of
  // spaces, then drops the carriage return after "First line". A prompt of only blanks leaves the
  // column empty but keeps the separator before it. "[checkout]" marks a draft with useWorktree
  // false, and the effort "high" of d2 does not appear.
  EXPECT_EQ(rows.out,
            "d1  codex  gpt-5  First line\n"
            "d2  codex  gpt-5  [checkout]  In the checkout\n"
            "d3  codex  gpt-5  \n");
  auto json = nolm({"draft", "ls", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": \"d1\",\n    \"prompt\": "));
  EXPECT_NE(
      json.out.find("    \"projectPath\": \"/p\",\n    \"harness\": \"codex\",\n    \"model\": "
                    "\"gpt-5\",\n    \"effort\": null,\n    \"useWorktree\": true,\n    "
                    "\"created\": \"2026-12-19T10:00:00.000Z\"\n  },"),
      std::string::npos)
      << json.out;
  EXPECT_TRUE(json.out.ends_with("  }\n]\n"));

  serve(kDrafts);
  auto none = nolm({"draft", "ls"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No drafts.\n");
  auto none_here = nolm({"draft", "ls", "--project", "."});
  EXPECT_EQ(none_here.out, "");
  EXPECT_EQ(none_here.err, "No drafts in that project.\n");
  // With --json an empty list is still a valid document, "[]", and the "No drafts" note is left
  // out even though a project is named.
  auto empty_json = nolm({"draft", "ls", "--json", "--project", "."});
  EXPECT_EQ(empty_json.out, "[]\n");
  EXPECT_EQ(empty_json.err, "");
  serve(kLinked);
  EXPECT_EQ(nolm({"draft", "ls"}).err,
            "nolm: the app answered \"linked\" to a different command — versions may disagree\n");
  // "drafts" answers `draft ls`, yet `draft rm` must refuse it: the status has to fit the very
  // command that was run, not just the group it belongs to.
  serve(kDrafts);
  EXPECT_EQ(nolm({"draft", "rm", "d1"}).err,
            "nolm: the app answered \"drafts\" to a different command — versions may disagree\n");
}

TEST_F(Cli, DraftsSavedRemovedAndStarted) {
  // Standard output carries nothing but the new id, so a script can capture it; the confirmation
  // and the app's warning follow each other on standard error.
  serve(R"({"status":"draft","draft":)" + draft("d7", "p", true) +
        R"(,"warning":"no such model on codex; kept as typed"})");
  auto saved = nolm({"draft", "new", "p"});
  EXPECT_EQ(saved.status, 0);
  EXPECT_EQ(saved.out, "d7\n");
  EXPECT_EQ(saved.err,
            "Saved a draft. It shows in the user's sidebar until started.\nno such model on codex; "
            "kept as typed\n");

  // Removing gets the same kind of answer as saving but treats it differently: the warning is
  // dropped, no id is printed, and the draft is named by its first prompt line that isn't blank,
  // here "Park the parser work".
  serve(R"({"status":"draft","draft":)" + draft("d7", "\\n Park the parser work\\nmore", true) +
        R"(,"warning":"not shown"})");
  auto removed = nolm({"draft", "rm", "d7"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "Removed \"Park the parser work\".\n");

  struct Case {
    std::string answer;  // after "status"
    std::string err;
  };
  // The sentence is built from optional parts. A worktree name, the fourth argument of summary(),
  // gives "in worktree parser", and null gives "in the project checkout"; the third argument does
  // not show up in the text. "machine" is read from the session and "base_ref" from beside it. A
  // warning is not shown here either.
  const std::vector<Case> starts = {
      {summary("s5", "Parser", "\"nolm/parser\"", "\"parser\""),
       "Started \"Parser\" in worktree parser\n"},
      {summary("s5", "Parser") + R"(,"base_ref":"origin/main","warning":"not shown")",
       "Started \"Parser\" in the project checkout, based on origin/main\n"},
      {summary("s5", "Parser", "\"b\"", "\"w\"",
               R"("parentSessionId":null,"hidden":false,"machine":"box"})") +
           R"(,"base_ref":"feat")",
       "Started \"Parser\" on box in worktree w, based on feat\n"},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.err);
    serve(R"({"status":"created","session":)" + c.answer + "}");
    auto started = nolm({"draft", "start", "d7"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "s5\n");
    EXPECT_EQ(started.err, c.err);
  }
  // On failure standard output must stay empty, so a caller that captures the session id never
  // picks up an error text in its place.
  serve(R"({"status":"error","message":"no draft d7"})");
  auto missing = nolm({"draft", "start", "d7"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "nolm: no draft d7\n");
}

}  // namespace
}  // namespace nolm::testing
