// Issue cards and the issue links of new sessions against the real
// nolm-serve: the card posted through `nolm session issue-card` and Debian's
// gh at the fake GitHub host, handed over and sent to a bot through the
// dispatcher over the WebSocket link, a new session's issues looked up at
// the fake GitHub host and the fake Linear, the filters, and Linear's files
// from the loopback HTTPS fixture.

#include <gtest/gtest.h>

#include <set>

#include "cli_server_fixture.h"
#include "peers/https_fixture.h"
#include "support/fake_linear.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

using nolm::testing::read_file;
using nolm::testing::slurp;
using nolm::testing::write_file;

// Sets up a repository clone, a plain folder, the two fake trackers and the file fixture, then one
// server that reaches them all. Tests act through the command line or through `call` and
// `calls_at_once`, and mostly judge the outcome by the session's JSONL log under the home folder,
// which the helpers read again at each poll.
class IssueCardsServer : public CliServer {
 protected:
  // The server gets its addresses and certificates through its environment, so the fakes and the
  // joined certificate file must be ready before it starts. The port and the token are known only
  // afterwards.
  void SetUp() override {
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_.path()).project);
    fs::create_directories(plain_);
    // The folder is created first because canonical throws on a missing path.
    plain_ = fs::canonical(plain_);
    host_.emplace(scratch_ / "github-host");
    linear_.emplace(scratch_ / "linear");
    // This remote is what ties the clone to o/r on the fake host.
    nolm::testing::git_in(repo_, {"remote", "add", "hub", "https://ghe.test/o/r.git"});
    json issues = json::array();
    // The array order matters below: index 0 is the closed #3 and index 2 is the open #7.
    for (int n : {3, 5, 7}) {
      issues.push_back({{"number", n},
                        {"title", "issue " + std::to_string(n)},
                        {"state", n == 3 ? "CLOSED" : "OPEN"},
                        {"createdAt", "2026-01-01T00:00:00Z"},
                        {"updatedAt", "2026-01-01T00:00:00Z"},
                        {"author", "octo"},
                        {"labels", {"bug"}}});
    }
    // Only #7 gets a body, with markup in it, so a card can show both a cleaned excerpt and, for
    // #3, none at all.
    issues[2]["body"] = "Steps: **open** it";
    json state = host_->state();
    // The disabled type "Old" is there to be left out of the filters.
    state["repos"]["o/r"] = {{"labels", {{"bug", "d73a4a"}}},
                             {"issueTypes",
                              {{{"name", "Bug"}, {"color", "RED"}, {"isEnabled", true}},
                               {{"name", "Old"}, {"color", "GRAY"}, {"isEnabled", false}}}},
                             {"issues", issues}};
    // #9 stays unknown to the host.
    for (int n = 8; n <= 40; ++n) {
      if (n == 9) continue;
      // The copy comes from #3, which is closed, so the state has to be set back to open.
      json more = issues[0];
      more["number"] = n;
      more["title"] = "more " + std::to_string(n);
      more["state"] = "OPEN";
      issues.push_back(more);
    }
    // The state holds its own copy of the array from before the loop, so the longer one has to be
    // stored again.
    state["repos"]["o/r"]["issues"] = issues;
    host_->set_state(state);
    // Linear's files from the fixture: the server trusts its certificate
    // beside the fake GitHub host's.
    fs::create_directories(scratch_ / "files");
    files_.emplace(scratch_ / "files");
    // SSL_CERT_FILE names a single file, so the two PEM certificates are joined in one.
    write_file(scratch_ / "trusted.pem",
               read_file(host_->cert()) + read_file(files_->certificate()));
    // The upload host is the bare loopback address, which the file fetch test relies on when it
    // tries near misses of it.
    start_server_at(*host_, {{"NOLM_LINEAR_URL", linear_->url()},
                             {"NOLM_LINEAR_UPLOAD_HOST", "127.0.0.1"},
                             {"SSL_CERT_FILE", (scratch_ / "trusted.pem").string()}});
    // The port is read from what the server printed on stderr, so this cannot move above the
    // start.
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }
  void TearDown() override {
    // Every connection the fake host recorded during the test must have been meant for ghe.test.
    for (const std::string& c : host_->connects()) EXPECT_EQ(c, "ghe.test:443");
    CliServer::TearDown();
  }

  // Starts a session with the prompt "go" and waits for its first turn to end. The wait is an
  // EXPECT because ASSERT cannot be used in a function that returns a value: on a timeout the
  // failure is recorded and the id is returned all the same.
  std::string idle_session(const std::string& title, std::optional<fs::path> project = {}) {
    std::string id = started(
        {"--no-worktree", "--project", project.value_or(plain_).string(), "--title", title, "go"},
        "Started \"" + title + "\"");
    EXPECT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
    return id;
  }
  // A log that does not exist yet reads as empty, so polling may begin before the server has
  // written anything.
  std::string log_of(const std::string& id) {
    const fs::path file = home_ / "sessions" / (id + ".jsonl");
    return fs::exists(file) ? read_file(file) : "";
  }
  // Reads the whole log afresh and keeps the events of one type in log order.
  std::vector<json> events_of(const std::string& id, const std::string& type) {
    std::vector<json> out;
    std::istringstream in(log_of(id));
    for (std::string line; std::getline(in, line);) {
      // The server may be in the middle of a write, so a line that does not parse is skipped
      // instead of throwing; a later poll sees it whole.
      json event = json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["payload"]["type"] == type) out.push_back(event);
    }
    return out;
  }
  // Looks for the text anywhere inside a user message, so callers may pass just a part of the
  // prompt.
  bool said(const std::string& id, const std::string& text) {
    for (const json& e : events_of(id, "user_message")) {
      if (e["payload"]["text"].get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Sends one command on a link of its own and returns the first frame with an id, passing over
  // frames without one. The answer carries "ok" or "err"; if no answer came, the result is JSON
  // null.
  json call(const std::string& name, const json& args) {
    for (const json& frame :
         nolm::testing::call_together(port_, token_, {{name, args}}, scratch_ / "plan.json")) {
      if (frame.contains("id")) return frame;
    }
    return nullptr;
  }
  // Sent on one link together; the answers by call, in the order given.
  std::vector<json> calls_at_once(const std::vector<std::pair<std::string, json>>& commands) {
    // Ids count from 1 in the order the commands were given, so the answer with id 3 goes to slot
    // 2 however late it arrives. A command without an answer leaves null in its slot.
    std::vector<json> answers(commands.size());
    for (const json& frame :
         nolm::testing::call_together(port_, token_, commands, scratch_ / "plan.json")) {
      if (frame.contains("id")) answers.at(frame["id"].get<size_t>() - 1) = frame;
    }
    return answers;
  }
  // Counts events that contain the text, not occurrences within one event. An event without a text
  // counts as one with an empty text.
  size_t count_in(const std::string& id, const std::string& type, const std::string& text) {
    size_t n = 0;
    for (const json& e : events_of(id, type)) {
      const json& payload = e["payload"];
      n += payload.value("text", "").find(text) != std::string::npos;
    }
    return n;
  }
  // One more turn of the fake agent in a session of the plain folder.
  void turn(const std::string& id, const std::string& text) {
    // Counted before sending, so that the wait below needs a newly completed turn and is not met
    // by an earlier one.
    const size_t before = events_of(id, "turn_completed").size();
    json sent = call("send_msg", {{"sessionId", id},
                                  {"prompt", text},
                                  {"attachmentPaths", json::array()},
                                  {"harness", "claude_code"},
                                  {"model", "opus"},
                                  {"permissionMode", "auto"},
                                  {"fast", false},
                                  {"cwd", plain_.string()},
                                  {"useWorktree", false},
                                  {"isNewSession", false}});
    // A failed ASSERT here leaves this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
    ASSERT_TRUE(eventually([&] { return events_of(id, "turn_completed").size() > before; }))
        << log_of(id);
  }
  // Writes the bot straight into the home folder while the server is running. It can be addressed
  // by its id "b1" or its name "Ada", and it starts without a chat.
  fs::path make_bot() {
    const fs::path folder = home_ / "bots" / "b1";
    fs::create_directories(folder);
    write_file(home_ / "bots" / ".nolm-bot-made", "");
    write_file(home_ / "bots.json", json::array({{{"id", "b1"},
                                                  {"name", "Ada"},
                                                  {"path", folder.string()},
                                                  {"created", "2026-01-02T03:04:05.678+00:00"}}})
                                        .dump());
    return folder;
  }
  // A bot's chats are recognised by their working folder, which must equal the bot's folder as a
  // string.
  std::vector<std::string> chats_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const json& s : listed()) {
      if (s["cwd"] == folder.string()) out.push_back(s["sessionId"]);
    }
    return out;
  }

  // These are optional because their constructors need paths in the scratch folder and run in
  // SetUp, not with the fixture's own construction.
  std::optional<nolm::testing::FakeGithub> host_;
  std::optional<peers::HttpsFixture> files_;
  std::optional<nolm::testing::FakeLinear> linear_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Follows one card from posting to hand-over. The refusals in between must leave the log with that
// single card, whose id the approvals then use.
TEST_F(IssueCardsServer, ACardPostedFromTheCommandLineAndHandedOverFromTheDispatcher) {
  const std::string chat = idle_session("Chat");
  // The arguments are untidy on purpose: blanks around the address, ".git" twice, #7 given twice
  // and a number with "#". The card still names o/r and holds #7 and #3 once each, in the order
  // given.
  NolmRun posted =
      nolm({"session", "issue-card", " https://ghe.test/o/r.git.git ", "7", "7", "#3"}, chat);
  ASSERT_EQ(posted.status, 0) << posted.err << server_->stderr_text();
  EXPECT_EQ(posted.out, "");
  EXPECT_EQ(posted.err, "Posted an issue card:\n  #7 issue 7\n  #3 issue 3\n");
  auto cards = events_of(chat, "issue_card");
  ASSERT_EQ(cards.size(), 1u);
  const json& card = cards[0]["payload"];
  // A card posted without a title has no such key at all, rather than an empty one.
  EXPECT_FALSE(card.contains("title"));
  EXPECT_EQ(card["repo"], "o/r");
  // The label's colour gains a "#" and the excerpt loses the asterisks of "**open**".
  EXPECT_EQ(card["issues"][0],
            json({{"number", 7},
                  {"title", "issue 7"},
                  {"url", "https://ghe.test/o/r/issues/7"},
                  {"closed", false},
                  {"labels", {{{"name", "bug"}, {"color", "#d73a4a"}}}},
                  {"excerpt", "Steps: open it"},
                  {"author", {{"name", "octo"}, {"avatar", "https://ghe.test/octo.png"}}}}));
  // #3 is closed on the host and has no body, hence no excerpt key.
  EXPECT_EQ(card["issues"][1]["closed"], true);
  EXPECT_FALSE(card["issues"][1].contains("excerpt"));

  // Refusals, each before anything is posted.
  auto refused = [&](std::vector<std::string> args, const std::string& start) {
    std::vector<std::string> argv = {"session", "issue-card"};
    argv.insert(argv.end(), args.begin(), args.end());
    NolmRun run = nolm(argv, chat);
    // Only the start of the message is compared, since a failed read goes on with a reason that is
    // not fixed here.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("nolm: " + start)) << run.err;
  };
  // One part, three parts, and an address that is not https.
  for (const char* bad : {"o", "o/r/x", "http://ghe.test/o/r"})
    refused({bad, "7"}, "name the repository as owner/name, not \"" + std::string(bad) + "\"\n");
  std::vector<std::string> many = {"o/r"};
  // Twenty-one numbers, one above the limit. The host does not know #1, yet the refusal speaks of
  // the count, so the limit is checked before any issue is read.
  for (int n = 1; n <= 21; ++n) many.push_back(std::to_string(n));
  refused(many, "a card holds 20 issues at most; post the most important ones\n");
  // One unreadable issue refuses the whole card, although #7 could be read.
  refused({"o/r", "7", "9"}, "could not read o/r#9: ");
  EXPECT_EQ(events_of(chat, "issue_card").size(), 1u);
  NolmRun nobody = nolm({"session", "issue-card", "o/r", "7"}, "no-such-session");
  EXPECT_EQ(nobody.err, "nolm: no session no-such-session\n");

  // Handed over through the dispatcher: the prompt reaches the chat, then
  // the hand-over is logged; once only.
  const std::string id = cards[0]["id"];
  json approved = call("approve_issue", {{"sessionId", chat}, {"cardId", id}, {"number", 7}});
  EXPECT_EQ(approved["ok"], nullptr) << approved.dump() << server_->stderr_text();
  const std::string prompt =
      "The user asked you to work on #7 \"issue 7\" (o/r#7). Start on it now, the way your "
      "instructions say to work an issue. Read the issue first.";
  EXPECT_TRUE(eventually([&] { return said(chat, prompt); })) << log_of(chat);
  // Read without polling: once the answer and the prompt have arrived, the hand-over has to be in
  // the log already.
  auto handed = events_of(chat, "issue_approved");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["payload"],
            json({{"type", "issue_approved"}, {"cardId", id}, {"number", 7}}));
  // A repeat is refused, and so are a number the card lacks, an unknown card and an unknown
  // session, each with its own message.
  EXPECT_EQ(call("approve_issue", {{"sessionId", chat}, {"cardId", id}, {"number", 7}})["err"],
            "#7 is already handed over");
  EXPECT_EQ(call("approve_issue", {{"sessionId", chat}, {"cardId", id}, {"number", 4}})["err"],
            "#4 is not on this card");
  EXPECT_EQ(call("approve_issue", {{"sessionId", chat}, {"cardId", "x"}, {"number", 7}})["err"],
            "no such issue card");
  EXPECT_EQ(call("approve_issue", {{"sessionId", "nobody"}, {"cardId", id}, {"number", 7}})["err"],
            "no such session");
}

// The card's search reads 8 turns at a time backwards; approvals sent
// together take the approval lock one after the other.
TEST_F(IssueCardsServer, ACardTenTurnsBackAndApprovalsAtOnce) {
  const std::string chat = idle_session("Chat");
  NolmRun posted = nolm({"session", "issue-card", "o/r", "7", "5"}, chat);
  ASSERT_EQ(posted.status, 0) << posted.err << server_->stderr_text();
  const std::string card = events_of(chat, "issue_card").at(0)["id"];
  // Ten turns put the card beyond the first step of eight, so the search has to go on to a second
  // one to find it.
  for (int n = 1; n <= 10; ++n) turn(chat, "later " + std::to_string(n));

  const json seven = {{"sessionId", chat}, {"cardId", card}, {"number", 7}};
  const json five = {{"sessionId", chat}, {"cardId", card}, {"number", 5}};
  // #7 is asked for twice with #5 in between, so the lock has to keep the duplicate apart without
  // refusing the other issue.
  auto answers =
      calls_at_once({{"approve_issue", seven}, {"approve_issue", five}, {"approve_issue", seven}});
  EXPECT_EQ(answers[1]["ok"], nullptr) << answers[1].dump() << server_->stderr_text();
  // One of the two for #7 hands it over, the other finds it handed.
  std::vector<json> sevens = {answers[0], answers[2]};
  // Either request for #7 may get the lock first, so the test counts the successes instead of
  // expecting a certain one to win.
  size_t handed = 0;
  for (const json& a : sevens) {
    if (a.contains("ok")) {
      ++handed;
    } else {
      EXPECT_EQ(a["err"], "#7 is already handed over") << a.dump();
    }
  }
  EXPECT_EQ(handed, 1u);
  std::vector<uint64_t> numbers;
  for (const json& e : events_of(chat, "issue_approved")) numbers.push_back(e["payload"]["number"]);
  // The order in the log depends on who got the lock first, so the numbers are sorted before the
  // comparison.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{5, 7}));
  for (const char* prompt : {"The user asked you to work on #7 \"issue 7\" (o/r#7).",
                             "The user asked you to work on #5 \"issue 5\" (o/r#5)."}) {
    EXPECT_TRUE(eventually([&] { return count_in(chat, "user_message", prompt) > 0; }))
        << prompt << log_of(chat);
    // Counted after the wait above: the refused duplicate must not have sent its prompt a second
    // time.
    EXPECT_EQ(count_in(chat, "user_message", prompt), 1u) << prompt;
  }
}

// Both sends find a bot without a chat. If each acted on that alone, two chats would start, so the
// later one has to join the chat the earlier one makes.
TEST_F(IssueCardsServer, TwoIssuesSentAtOnceToABotWithoutAChatMakeOneChat) {
  const fs::path folder = make_bot();
  json issue = {{"tracker", "github"},
                {"id", "I_7"},
                {"identifier", "o/r#7"},
                {"title", "issue 7"},
                {"url", "https://ghe.test/o/r/issues/7"}};
  // One call names the bot and the other gives its id; both must lead to the same bot.
  auto answers = calls_at_once(
      {{"send_issue_to_bot", {{"botId", "Ada"}, {"issue", issue}, {"note", "first"}}},
       {"send_issue_to_bot", {{"botId", "b1"}, {"issue", issue}, {"note", "second"}}}});
  for (const json& a : answers) EXPECT_EQ(a["ok"], nullptr) << a.dump() << server_->stderr_text();
  std::vector<std::string> chats;
  ASSERT_TRUE(eventually([&] {
    // The list is kept from the poll that succeeded, so chats[0] below is certain to exist.
    chats = chats_in(folder);
    return !chats.empty();
  }));
  for (const char* note : {"first", "second"}) {
    const std::string prompt =
        "Work on o/r#7 \"issue 7\" (https://ghe.test/o/r/issues/7). The user sent it to you from "
        "the issues page. Start on it the way your instructions say to work an issue, once you "
        "are free.\n\nTheir note:\n" +
        std::string(note);
    EXPECT_TRUE(eventually([&] { return said(chats[0], prompt); })) << note << log_of(chats[0]);
  }
  // Checked after both prompts have arrived in the first chat, when a second chat would have had
  // time to show up.
  EXPECT_EQ(chats_in(folder).size(), 1u);
}

// The Linear issue has an empty address, so the prompt leaves out the parentheses that the GitHub
// one has, and the note arrives without its surrounding blanks.
TEST_F(IssueCardsServer, AnIssueSentToABotWithoutAChatStartsOne) {
  const fs::path folder = make_bot();
  json issue = {{"tracker", "linear"},
                {"id", "id-53"},
                {"identifier", "NOL-53"},
                {"title", "Crash"},
                {"url", ""}};
  // An unknown bot is an error, and no bot is created for the name.
  EXPECT_EQ(call("send_issue_to_bot", {{"botId", "Nobody"}, {"issue", issue}}).contains("err"),
            true);
  json sent = call("send_issue_to_bot", {{"botId", "Ada"}, {"issue", issue}, {"note", "  soon "}});
  EXPECT_EQ(sent["ok"], nullptr) << sent.dump() << server_->stderr_text();
  std::string chat;
  ASSERT_TRUE(eventually([&] {
    for (const json& s : listed()) {
      if (s["cwd"] == folder.string()) chat = s["sessionId"];
    }
    return !chat.empty();
  }));
  EXPECT_TRUE(eventually([&] {
    return said(chat,
                "Work on NOL-53 \"Crash\". The user sent it to you from the issues page. Start on "
                "it the way your instructions say to work an issue, once you are free.\n\nTheir "
                "note:\nsoon");
  })) << log_of(chat);
}

// Issues reach a new session in two ways: mentioned in the prompt or listed with --issue. Both end
// up as links in the session index, but only a listed one adds a line to the first message.
TEST_F(IssueCardsServer, ANewSessionsIssuesAreLookedUpLinkedAndUnlinked) {
  // Written while the server is already running, so the key has to be picked up at the lookup.
  write_file(home_ / "credentials.json", json({{"linear", "lin_api_key"}}).dump());
  linear_->answer_data("by_key", {{"issues",
                                   {{"nodes",
                                     {{{"id", "uuid-53"},
                                       {"identifier", "NOL-53"},
                                       {"title", "Linear crash"},
                                       {"url", "https://linear.app/t/NOL-53"},
                                       {"priority", 0},
                                       {"createdAt", "t"}}}}}}});
  const std::string id = started({"--no-worktree", "--project", plain_.string(), "--title",
                                  "Linked", "--issue", "NOL-53", "fix #o/r#5 and #o/r#99"},
                                 "Started \"Linked\"");
  ASSERT_TRUE(eventually([&] { return !events_of(id, "user_message").empty(); }));
  // #o/r#99 cannot be read and is only mentioned: dropped. The listed one
  // adds its line.
  EXPECT_EQ(events_of(id, "user_message")[0]["payload"]["text"],
            "fix #o/r#5 and #o/r#99\n\n#NOL-53 Linear crash");
  // The links are checked in the index on disk. If the session is not found there, `links` stays
  // null and the array check below stops the test.
  json index = json::parse(read_file(home_ / "sessions" / "index.json"));
  json links;
  for (const json& s : index) {
    if (s["sessionId"] == id) links = s["issues"];
  }
  ASSERT_TRUE(links.is_array()) << index.dump();
  ASSERT_EQ(links.size(), 2u) << links.dump();
  // The mention comes first and the listed issue after it.
  EXPECT_EQ(links[0]["identifier"], "o/r#5");
  EXPECT_EQ(links[1]["identifier"], "NOL-53");

  // The key is matched without regard to case: "nol-53" removes NOL-53. The answer is the list of
  // links that remain.
  json left = call("unlink_issue", {{"sessionId", id}, {"key", "nol-53"}});
  ASSERT_TRUE(left.contains("ok")) << left.dump();
  for (const json& link : left["ok"]) EXPECT_NE(link["identifier"], "NOL-53");
  // Unlinking a key that is not linked is no error; it answers with the same list again.
  EXPECT_EQ(call("unlink_issue", {{"sessionId", id}, {"key", "NOL-1"}})["ok"], left["ok"]);
  EXPECT_EQ(call("unlink_issue", {{"sessionId", "nobody"}, {"key", "x"}})["err"]["kind"], "other");
}

// Forty references: twenty are looked up, a few at a time, and the rest
// count as failed lookups, so the session starts well within the limit.
TEST_F(IssueCardsServer, ANewSessionNamingFortyIssuesStartsWithinTheLimit) {
  std::string prompt = "look at";
  for (int n = 1; n <= 40; ++n) prompt += " #o/r#" + std::to_string(n);
  // The steady clock is used so that a change of the wall clock cannot distort the measurement.
  const auto began = std::chrono::steady_clock::now();
  const std::string id =
      started({"--no-worktree", "--project", plain_.string(), "--title", "Many", prompt},
              "Started \"Many\"");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lookups' total limit is 30 s; twenty views of the fake host, four
  // at a time, take a few seconds here.
  EXPECT_LT(took, 30s);
  // Each line of this file is the argument list of one gh run, so a line beginning ["issue",
  // "view", "12"] adds "12". A set is used because lookups running side by side may log in any
  // order.
  std::set<std::string> viewed, first_twenty;
  std::istringstream shim(read_file(scratch_ / "gh-args.jsonl"));
  for (std::string line; std::getline(shim, line);) {
    json args = json::parse(line, nullptr, false);
    if (args.is_array() && args.size() > 2 && args[0] == "issue" && args[1] == "view")
      viewed.insert(args[2].get<std::string>());
  }
  for (int n = 1; n <= 20; ++n) first_twenty.insert(std::to_string(n));
  // The comparison is exact both ways: numbers the host lacks, such as #1 and #9, were still
  // tried, and nothing from #21 on was.
  EXPECT_EQ(viewed, first_twenty);
  json index = json::parse(read_file(home_ / "sessions" / "index.json"));
  std::vector<std::string> linked;
  for (const json& s : index) {
    if (s["sessionId"] != id) continue;
    for (const json& link : s.value("issues", json::array())) linked.push_back(link["identifier"]);
  }
  // The first twenty that the host has; the mentions past them are dropped.
  std::vector<std::string> want = {"o/r#3", "o/r#5", "o/r#7", "o/r#8"};
  // Fifteen links in all: the four above and #10 to #20. They must stand in the prompt's order,
  // whichever lookup finished first.
  for (int n = 10; n <= 20; ++n) want.push_back("o/r#" + std::to_string(n));
  EXPECT_EQ(linked, want);
  ASSERT_TRUE(eventually([&] { return !events_of(id, "user_message").empty(); }));
  // Mentions add no lines, and those that were dropped stay in the text as typed.
  EXPECT_EQ(events_of(id, "user_message")[0]["payload"]["text"], prompt);
}

// Covers the filters of both trackers and then the fetch of a Linear file. The order matters: the
// refusals for a missing connection have to run before the key is written.
TEST_F(IssueCardsServer, FiltersAndTheFileFetch) {
  // Two projects in the repository o/r, one elsewhere: o/r once.
  const fs::path again = scratch_ / "again";
  nolm::testing::git_in(scratch_.path(), {"clone", "-q", repo_.string(), again.string()});
  // This address lacks the ".git" that the first clone's has, so the two must be recognised as one
  // repository.
  nolm::testing::git_in(again, {"remote", "add", "hub", "https://ghe.test/o/r"});
  for (const fs::path& p : {plain_, repo_, again}) {
    json added = call("add_project", {{"path", p.string()}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }
  json github = call("list_issue_filters", {{"tracker", "github"}, {"repo", "o/r"}});
  ASSERT_TRUE(github.contains("ok")) << github.dump() << server_->stderr_text();
  EXPECT_EQ(github["ok"]["teams"], json::array({{{"id", "o/r"}, {"name", "o/r"}}}))
      << github.dump();
  EXPECT_EQ(github["ok"]["teamStates"].size(), 1u) << github.dump();
  EXPECT_EQ(github["ok"]["labels"], json::array({{{"name", "bug"}, {"color", "#d73a4a"}}}));
  // The host lists two types, and the disabled one is left out.
  EXPECT_EQ(github["ok"]["issueTypes"].size(), 1u);
  EXPECT_EQ(github["ok"]["issueTypes"][0]["name"], "Bug");

  EXPECT_EQ(call("list_issue_filters", {{"tracker", "linear"}})["err"],
            json({{"kind", "not_connected"}}));
  // The host in this address is the permitted one, so the missing key alone is the cause of the
  // refusal.
  EXPECT_EQ(call("fetch_issue_asset", {{"url", "https://127.0.0.1/f.png"}})["err"],
            json({{"kind", "not_connected"}}));
  write_file(home_ / "credentials.json", json({{"linear", "lin_api_key"}}).dump());
  // With the key in place, the address itself is judged: plain http, a neighbouring address and a
  // subdomain of the permitted host are all turned away.
  for (const char* url :
       {"http://127.0.0.1/f.png", "https://127.0.0.2/f.png", "https://x.127.0.0.1/f.png"}) {
    EXPECT_EQ(call("fetch_issue_asset", {{"url", url}})["err"],
              json({{"kind", "other"}, {"detail", "that file is not hosted by Linear"}}))
        << url;
  }
  linear_->answer_data("filters", {{"teams",
                                    {{"nodes",
                                      {{{"id", "t1"}, {"key", "A"}, {"name", "b"}},
                                       {{"id", "t2"}, {"key", "B"}, {"name", "A"}}}}}},
                                   {"projects", {{"nodes", json::array()}}}});
  json linear = call("list_issue_filters", {{"tracker", "linear"}});
  ASSERT_TRUE(linear.contains("ok")) << linear.dump();
  // The teams come back sorted by name: "A" before "b", though the tracker sent t1 first and its
  // key also sorts first.
  EXPECT_EQ(linear["ok"]["teams"],
            json::array({{{"id", "t2"}, {"name", "A"}}, {{"id", "t1"}, {"name", "b"}}}));
  EXPECT_EQ(linear_->requests().back()["document"], "filters");

  // A file of Linear's, fetched with the key in its header alone.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The content type carries a parameter, which the answer's "mime" and data URL must leave out.
  files_->answer("GET", "/up/f.png", {.body = png, .content_type = "image/png; q=1"});
  json fetched = call("fetch_issue_asset", {{"url", files_->url() + "/up/f.png"}});
  ASSERT_TRUE(fetched.contains("ok")) << fetched.dump() << server_->stderr_text();
  // The byte count is that of the file, not of its base64 form: 8 bytes of signature and 6 of
  // "pixels" make 14, while the encoded text has 20 characters.
  EXPECT_EQ(fetched["ok"], json({{"mime", "image/png"},
                                 {"dataUrl", "data:image/png;base64,iVBORw0KGgpwaXhlbHM="},
                                 {"bytes", png.size()}}));
  auto seen = files_->requests();
  // One fetch makes exactly one request to the file host, without a probe beforehand.
  ASSERT_EQ(seen.size(), 1u);
  const std::string& headers = seen[0].headers;
  EXPECT_NE(headers.find("Authorization: lin_api_key"), std::string::npos) << headers;
  // The first and the last find agree only if the key occurs once in the headers.
  EXPECT_EQ(headers.find("lin_api_key"), headers.rfind("lin_api_key")) << headers;
  EXPECT_EQ(seen[0].path.find("lin_api_key"), std::string::npos);
}

}  // namespace
}  // namespace nolm::server
