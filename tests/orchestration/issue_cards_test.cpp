// Issue cards with real sessions of the fake Claude Code and Debian's gh
// against the fake GitHub host: posting (the repository's forms, the
// numbers, a card that cannot be read whole), handing an issue over from a
// card (into the chat a bot is reached through, found far back in the log,
// once per number, one approval at a time), sending an issue to a bot, and
// a new session's issue links.

#include "orchestration/issue_cards.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/uuid.h"
#include "bots/session_notes.h"
#include "store/session_index.h"
#include "harness/binpath.h"
#include "issues/commands.h"
#include "issues/github_issues.h"
#include "issues/issue_texts.h"
#include "issues/linear.h"
#include "issues/prompt_issues.h"
#include "json/writer.h"
#include "live_sessions_support.h"
#include "orchestration/bindings.h"
#include "orchestration/request_handler.h"
#include "runtime/runtime.h"
#include "support/fake_github.h"
#include "support/fake_linear.h"
#include "support/temp_dir.h"

namespace nolm::orchestration {
namespace {

using nlohmann::json;
using records::IssueTracker;
using testing::run;
using testing::write_file;

// Runs issue cards from posting to hand-over against a fake GitHub host, reading results back from
// the session logs as well as from the answers. The fixture seeds the host with repository o/r;
// the card tests post a card through post_issue_card and hand a number over through approve_issue.
// The id of the card's log event ties the two: an approval is a second event holding that id and
// the number. What finishes after a call returns, such as a prompt reaching a chat, is polled for
// with eventually. The last tests cover issues sent to a bot, linked to a new session and looked
// up within limits.
json raw_issue(uint64_t number, const char* state = "OPEN") {
  return {{"number", number},
          {"title", "issue " + std::to_string(number)},
          {"state", state},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-01T00:00:00Z"},
          {"author", "octo"},
          {"assignees", json::array()},
          {"labels", {"bug"}}};
}

class IssueCardsTest : public testing::LiveSessionsTest {
 protected:
  IssueCardsTest() : host_(home() / "github-host"), gh_(host_, home()) {
    bind_orchestration();
    json issues = json::array();
    // Twenty-one issues are one more than a card may hold, so the limit can be tested with numbers
    // that exist. Numbers 98 and 99 stay unknown to the host and serve as issues that cannot be
    // read.
    for (uint64_t n = 1; n <= 21; ++n) {
      // Only #3 is closed, so a card with 7 and 3 shows both states.
      json issue = raw_issue(n, n == 3 ? "CLOSED" : "OPEN");
      // Only #7 has a body. It mixes a heading, a list item, a link and a code fence, from which
      // the excerpt must keep the plain words "Steps open the app".
      if (n == 7) issue["body"] = "## Steps\n\n- open the [app](https://x.test)\n```\ncode\n```\n";
      issues.push_back(issue);
    }
    // The state is read, extended and set back whole, so what the fake host already holds stays in
    // place.
    json state = host_.state();
    state["users"] = {{"octo", {{"name", "Octo Cat"}}}};
    state["repos"]["o/r"] = {{"labels", {{"bug", "d73a4a"}}}, {"issues", issues}};
    host_.set_state(state);
    // What these two calls drop lives outside the fixture. It is cleared here and again in the
    // destructor, so that one test does not work with what another test's host answered.
    harness::forget_gh();
    issues::forget_github_caches();
  }
  ~IssueCardsTest() override {
    harness::forget_gh();
    issues::forget_github_caches();
    // Checked as each test ends: whatever gh connected to through the fake host must have been
    // ghe.test. It has to be an EXPECT, since the ASSERT macros return from the function and
    // cannot be used in a destructor.
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
  }

  // Takes the repository and numbers as a caller would write them, so the clean-up of both is
  // tested too. The coroutine is run to its end, and a card that was posted can be read from the
  // log right after.
  Result<protocol::response::IssueCard> post(const std::string& session, const std::string& repo,
                                             std::vector<uint64_t> numbers,
                                             std::optional<std::string> title = std::nullopt) {
    protocol::IssueCard request{session, repo, std::move(numbers), std::move(title)};
    return run(post_issue_card(std::move(request), sink()));
  }
  // The card events of the session: (event id, card).
  std::vector<std::pair<std::string, records::IssueCard>> cards(const std::string& id) {
    std::vector<std::pair<std::string, records::IssueCard>> out;
    for (const auto& event : logged(id)) {
      // The payload is a variant: get_if gives null for the other kinds of event, which are passed
      // over. Cards keep the order of the log, so the last one is the newest.
      if (const auto* card = std::get_if<records::IssueCard>(&event.payload))
        out.emplace_back(event.id, *card);
    }
    return out;
  }
  // Gives the event id of the newest card, which is the card argument that approve takes. Without
  // a card it records a failure and gives an empty id, because back() on an empty vector is
  // undefined.
  std::string card_id(const std::string& session) {
    auto all = cards(session);
    EXPECT_FALSE(all.empty());
    return all.empty() ? "" : all.back().first;
  }
  Result<> approve(const std::string& session, const std::string& card, uint64_t number) {
    return run(approve_issue(session, card, number, sink()));
  }
  // Collects the hand-overs logged in this session, oldest first, whichever card they belong to.
  std::vector<records::IssueApproved> approvals(const std::string& id) {
    std::vector<records::IssueApproved> out;
    for (const auto& event : logged(id)) {
      if (const auto* a = std::get_if<records::IssueApproved>(&event.payload)) out.push_back(*a);
    }
    return out;
  }
  // A bot's chat gets the app's notes around a text: found within a message.
  bool has_text(const std::string& id, const std::string& text) {
    // The log may not be there yet while a chat is starting. That counts as "not yet", so
    // eventually can ask again.
    if (!std::filesystem::exists(log_of(id))) return false;
    for (const auto& t : user_texts(id)) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts the gh runs whose second argument is "view", as in "gh issue view". The tests use it to
  // show that a refusal came before any issue was read.
  size_t gh_views() {
    size_t n = 0;
    for (const json& args : gh_.runs()) n += args.size() > 1 && args[1] == "view";
    return n;
  }
  // Lines of user messages appended to a session's log: that many turns.
  void add_turns(const std::string& id, int turns) {
    // Writes to the log file directly, past the running session, and in append mode so the lines
    // already there stay. Each event gets a fresh id, while seq starts at 1000 on every call.
    std::ofstream out(log_of(id), std::ios::app);
    for (int i = 0; i < turns; ++i) {
      records::AgentEvent event;
      event.id = to_string(new_uuid_v7());
      event.session_id = id;
      event.harness = records::HarnessKind::Kind::ClaudeCode;
      event.seq = 1000 + i;
      event.ts = "2026-01-01T00:00:00.000Z";
      event.payload = records::UserMessage{.text = "turn " + std::to_string(i)};
      out << nolm::json::to_string(event) << "\n";
    }
  }

  // The order matters: members are built in the order declared, and gh_ is built from host_. They
  // are destroyed in reverse, so gh_ goes before the host it refers to.
  nolm::testing::FakeGithub host_;
  nolm::testing::GhAtFakeHost gh_;
};

TEST_F(IssueCardsTest, ACardGoesUpWithOneRowPerNumberInOrder) {
  new_session("chat");
  // Every argument needs tidying: the address loses its blanks, host and both ".git" endings and
  // becomes o/r, the numbers 7, 7, 3 become rows 7 and 3, and the blank title becomes none.
  auto posted = post("chat", " https://ghe.test/o/r.git.git ", {7, 7, 3}, "  ");
  ASSERT_TRUE(posted) << posted.error();
  // The answer names the rows as "#number title", in the order first asked for and not sorted by
  // number.
  EXPECT_EQ(posted->issues, (std::vector<std::string>{"#7 issue 7", "#3 issue 3"}));
  auto all = cards("chat");
  ASSERT_EQ(all.size(), 1u);
  const records::IssueCard& card = all[0].second;
  EXPECT_EQ(card.repo, "o/r");
  EXPECT_FALSE(card.title) << "a blank title gives none";
  ASSERT_EQ(card.issues.size(), 2u);
  const auto& seven = card.issues[0];
  EXPECT_EQ(seven.number, 7u);
  EXPECT_EQ(seven.url, "https://ghe.test/o/r/issues/7");
  EXPECT_FALSE(seven.closed);
  // The host keeps the colour as "d73a4a"; the card adds the "#" in front.
  EXPECT_EQ(seven.labels, (std::vector<records::IssueLabel>{{"bug", "#d73a4a"}}));
  EXPECT_EQ(seven.excerpt, "Steps open the app");
  ASSERT_TRUE(seven.author);
  // The issue itself holds only the login "octo". The name comes from the host's users, so it
  // shows that the author was looked up.
  EXPECT_EQ(seven.author->name, "Octo Cat");
  EXPECT_EQ(card.issues[1].number, 3u);
  EXPECT_TRUE(card.issues[1].closed);
  EXPECT_FALSE(card.issues[1].excerpt) << "no body, no excerpt";
  // The event as logged leaves out what a row does not have.
  const std::string line = nolm::json::to_string(records::AgentEventPayload(card));
  EXPECT_EQ(line.find("\"excerpt\":null"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"title\":null"), std::string::npos) << line;

  auto titled = post("chat", "o/r", {1}, "  Next up ");
  ASSERT_TRUE(titled) << titled.error();
  // A title that is not blank loses the blanks around it.
  EXPECT_EQ(cards("chat").back().second.title, "Next up");

  // The same through the request line.
  auto answer = over_socket(
      {{"cmd", "issue_card"}, {"sessionId", "chat"}, {"repo", "o/r"}, {"numbers", {2}}});
  EXPECT_EQ(answer, json({{"status", "issue_card"}, {"issues", {"#2 issue 2"}}}));
}

TEST_F(IssueCardsTest, TheRepositoryIsReadBeforeTheNumbers) {
  struct Case {
    const char* given;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {"o/r", "o/r"},
      {"https://ghe.test/o/r.git", "o/r"},
      {" o/r.git.git ", "o/r"},
      {"https://ghe.test/https://ghe.test/o/r", "o/r"},
      {"o", std::nullopt},
      {"o/r/x", std::nullopt},
      {"http://ghe.test/o/r", std::nullopt},
      {"/r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(card_repository(c.given), c.repo);
  }
  new_session("chat");
  // The empty list of numbers would be refused as well. That the answer is about the repository
  // shows which check comes first.
  for (const char* bad : {"o", "o/r/x", "http://ghe.test/o/r"}) {
    EXPECT_EQ(post("chat", bad, {}),
              std::unexpected("name the repository as owner/name, not \"" + std::string(bad) + "\""));
  }
  EXPECT_EQ(gh_views(), 0u);
}

TEST_F(IssueCardsTest, RefusalsPostNothing) {
  new_session("chat");
  EXPECT_EQ(post("nobody", "o/r", {1}), std::unexpected(std::string("no session nobody")));
  std::vector<uint64_t> numbers;
  // Numbers 1 to 21 all exist on the host, so the count alone is the reason for the refusal.
  for (uint64_t n = 1; n <= 21; ++n) numbers.push_back(n);
  EXPECT_EQ(post("chat", "o/r", numbers),
            std::unexpected(std::string("a card holds 20 issues at most; post the most important ones")));
  EXPECT_EQ(post("chat", "o/r", {}), std::unexpected(std::string("name at least one issue number")));
  EXPECT_EQ(gh_views(), 0u);
  // One issue that cannot be read fails the whole card.
  auto unread = post("chat", "o/r", {1, 99, 2});
  // #99 stands between two readable issues, so the failure has to discard #1, which could be read,
  // as well.
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().starts_with("could not read o/r#99: ")) << unread.error();
  EXPECT_TRUE(cards("chat").empty());

  // Twenty, with one twice, pass.
  numbers.pop_back();
  // The list is now 1 to 20 and a second 5: 21 entries but 20 different numbers. It passes because
  // repeats are dropped before the limit is applied.
  numbers.push_back(5);
  auto twenty = post("chat", "o/r", numbers);
  ASSERT_TRUE(twenty) << twenty.error();
  EXPECT_EQ(twenty->issues.size(), 20u);
}

TEST_F(IssueCardsTest, AnIssueIsHandedOverFromItsCardOnce) {
  new_session("chat");
  ASSERT_TRUE(post("chat", "o/r", {7, 3}));
  const std::string first = card_id("chat");
  ASSERT_TRUE(post("chat", "o/r", {7}));
  // Both cards hold #7, so the two ids tell apart which card a hand-over belongs to.
  const std::string second = card_id("chat");

  ASSERT_TRUE(approve("chat", first, 7));
  const std::string prompt = issues::issue_work_prompt("o/r", 7, "issue 7");
  // The hand-over starts a turn, and its prompt may reach the log after approve has returned,
  // hence the polling.
  ASSERT_TRUE(eventually([&] { return has_text("chat", prompt); }));
  // The record names the card as well as the number. That pair is what makes a second approval a
  // repeat.
  EXPECT_EQ(approvals("chat"), (std::vector<records::IssueApproved>{{first, 7}}));

  EXPECT_EQ(approve("chat", first, 7), std::unexpected(std::string("#7 is already handed over")));
  // #4 exists in the repository but was not posted here: only the rows of the card count.
  EXPECT_EQ(approve("chat", first, 4), std::unexpected(std::string("#4 is not on this card")));
  EXPECT_EQ(approve("chat", "no-card", 7), std::unexpected(std::string("no such issue card")));
  EXPECT_EQ(approve("nobody", first, 7), std::unexpected(std::string("no such session")));
  // The same number on another card is still open.
  ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("chat")); }));
  // By now the turn begun by the first hand-over has ended, so this one meets an idle chat.
  ASSERT_TRUE(approve("chat", second, 7));
  EXPECT_EQ(approvals("chat").size(), 2u);

  // #3 is on the first card and was not handed over, so the refusal below can only come from the
  // chat being archived.
  change_entry("chat", [](records::SessionIndexItem& e) { e.archived = true; });
  EXPECT_EQ(approve("chat", first, 3), std::unexpected(std::string("this chat is settled")));
}

TEST_F(IssueCardsTest, ACardFarBackIsFoundAndItsHandOversCounted) {
  new_session("chat");
  ASSERT_TRUE(post("chat", "o/r", {7, 3}));
  const std::string card = card_id("chat");
  // With the hand-over and the 12 turns added below, at least 43 events follow the card. A search
  // of just the last few events would miss it.
  add_turns("chat", 30);
  records::AgentEvent handed;
  handed.id = to_string(new_uuid_v7());
  handed.session_id = "chat";
  handed.harness = records::HarnessKind::Kind::ClaudeCode;
  handed.seq = 2000;
  handed.ts = "2026-01-01T00:00:00.000Z";
  // This approval is written to the log by hand, without approve_issue. The refusal of #3 below
  // must therefore come from reading the log and not from something remembered in the process.
  handed.payload = records::IssueApproved{card, 3};
  {
    // The block closes the stream, which writes out its buffer before add_turns opens the same
    // file again.
    std::ofstream out(log_of("chat"), std::ios::app);
    out << nolm::json::to_string(handed) << "\n";
  }
  add_turns("chat", 12);
  EXPECT_EQ(approve("chat", card, 3), std::unexpected(std::string("#3 is already handed over")));
  // #7 has no approval in the log, so it still goes through: the hand-over found for #3 does not
  // close the card's other rows.
  ASSERT_TRUE(approve("chat", card, 7));
  EXPECT_TRUE(eventually(
      [&] { return has_text("chat", issues::issue_work_prompt("o/r", 7, "issue 7")); }));
}

TEST_F(IssueCardsTest, ACardInABotsFolderHandsOverToTheBotsLatestChat) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("old-chat", folder);
  ASSERT_TRUE(post("old-chat", "o/r", {7}));
  const std::string card = card_id("old-chat");
  // This second chat in the same folder is now the bot's latest, so the prompt goes here although
  // the card is in old-chat.
  new_session("new-chat", folder);
  ASSERT_TRUE(approve("old-chat", card, 7));
  const std::string prompt = issues::issue_work_prompt("o/r", 7, "issue 7");
  EXPECT_TRUE(eventually([&] { return has_text("new-chat", prompt); }));
  // Checked after the prompt has arrived in new-chat, so its absence here does not just mean it is
  // still on the way.
  EXPECT_FALSE(has_text("old-chat", prompt));
  // The hand-over stays with the card.
  EXPECT_EQ(approvals("old-chat").size(), 1u);
}

TEST_F(IssueCardsTest, ApprovalsAtOnceTakeTurns) {
  new_session("chat");
  ASSERT_TRUE(post("chat", "o/r", {7}));
  const std::string card = card_id("chat");
  auto& rt = runtime::Runtime::global();
  auto approve_later = [&] {
    // co_spawn is given the lambda and not the awaitable it returns. It keeps its own copy until
    // the coroutine ends, and the coroutine reads card from that copy.
    return asio::co_spawn(
        rt.executor(),
        [card]() -> asio::awaitable<Result<>> {
          co_return co_await approve_issue("chat", card, 7, events::EventSink::global());
        },
        asio::use_future);
  };
  // Both are started before either result is waited for, so the two approvals can overlap.
  auto a = approve_later();
  auto b = approve_later();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(ra.has_value(), rb.has_value()) << "one hands #7 over, the other finds it handed";
  for (const auto& r : {ra, rb}) {
    if (!r) {
      EXPECT_EQ(r.error(), "#7 is already handed over");
    }
  }
  // The log agrees with the answers: the one that lost left no second record.
  EXPECT_EQ(approvals("chat").size(), 1u);
}

TEST_F(IssueCardsTest, AnIssueSentToABot) {
  const std::string folder = add_bot("b1", "Ada");
  const records::IssueRef issue{IssueTracker::Linear, "id-53", "NOL-53", "Crash", ""};
  // A name that belongs to no bot is an error, and no chat is begun for it.
  EXPECT_FALSE(run(send_issue_to_bot("Nobody", issue, std::nullopt, sink())));

  // No chat yet: two sends at once make one, begun with one of the prompts.
  auto& rt = runtime::Runtime::global();
  // The notes differ, so the two prompts differ and can be looked for one by one. Issue and note
  // are captured by value because the coroutine may run after this call has returned.
  auto send_later = [&](std::string note) {
    return asio::co_spawn(
        rt.executor(),
        [issue, note]() -> asio::awaitable<Result<>> {
          co_return co_await send_issue_to_bot("Ada", issue, note, events::EventSink::global());
        },
        asio::use_future);
  };
  auto a = send_later("first");
  auto b = send_later("second");
  // Both sends must succeed. The one that does not begin the chat is neither refused nor dropped.
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto index = run(store::load_index());
  std::vector<std::string> chats;
  for (const auto& item : **index) {
    // Chats are matched by folder, so a second chat begun by mistake would be counted here.
    if (bots::same_path(item.cwd, folder)) chats.push_back(item.session_id);
  }
  ASSERT_EQ(chats.size(), 1u);
  for (const char* note : {"first", "second"}) {
    const std::string prompt = issues::issue_handoff_prompt(issue, std::string(note));
    EXPECT_TRUE(eventually([&] { return has_text(chats[0], prompt); })) << note;
  }
}

TEST_F(IssueCardsTest, ANewSessionsIssuesAreLookedUpAndLinked) {
  nolm::testing::FakeLinear linear(home() / "linear");
  // The endpoint is set for the whole process and not for this fixture, so it is put back at the
  // end of the test.
  issues::set_linear_endpoint({.url = linear.url()});
  write_file(home() / "credentials.json", json({{"linear", "lin_api_key"}}).dump());
  linear.answer_data("by_key", {{"issues",
                                 {{"nodes",
                                   {{{"id", "uuid-53"},
                                     {"identifier", "NOL-53"},
                                     {"title", "Linear crash"},
                                     {"url", "https://linear.app/t/NOL-53"},
                                     {"priority", 0},
                                     {"createdAt", "t"}}}}}}});
  engine::SendRequest request;
  request.harness = records::HarnessKind::Kind::ClaudeCode;
  request.model = "opus";
  request.session_id = "linked";
  request.prompt = "fix #o/r#5 and #o/r#99";
  // NOL-53 is listed but not mentioned in the prompt, and #o/r#98 cannot be read. Together with
  // the prompt's two mentions this covers listed and mentioned issues, each with one that is found
  // and one that is not.
  request.issue_ids = {"NOL-53", "#o/r#98"};
  request.project_path = project();
  request.is_new_session = true;
  request.sink = &sink();
  ASSERT_TRUE(run(engine::send_message(std::move(request))));
  // #o/r#99 is mentioned but cannot be read: dropped. #o/r#98 is listed and
  // cannot be read: it stands by.
  ASSERT_TRUE(eventually([&] { return !user_texts("linked").empty(); }));
  // The listed issues follow the prompt after a blank line, one per line, with the title where one
  // was found. #o/r#5 is not added, as the prompt already mentions it.
  EXPECT_EQ(user_texts("linked")[0], "fix #o/r#5 and #o/r#99\n\n#NOL-53 Linear crash\n#o/r#98");
  std::vector<std::string> links;
  for (const auto& link : entry("linked").issues) links.push_back(nolm::json::to_string(link));
  // Links from the prompt come first, then the listed ones. The unread o/r#98 uses its identifier
  // as id and has an empty title and url.
  EXPECT_EQ(links, (std::vector<std::string>{
                       R"({"tracker":"github","id":"I_o_r_5","identifier":"o/r#5","title":"issue 5","url":"https://ghe.test/o/r/issues/5"})",
                       R"({"tracker":"linear","id":"uuid-53","identifier":"NOL-53","title":"Linear crash","url":"https://linear.app/t/NOL-53"})",
                       R"({"tracker":"github","id":"o/r#98","identifier":"o/r#98","title":"","url":""})"}));

  // Unlinking: a key in another case, an unknown key, an unknown session.
  auto left = run(issues::unlink_issue("linked", "nol-53"));
  ASSERT_TRUE(left);
  // Three links less NOL-53 leave two; the key was given as "nol-53", so case does not count.
  EXPECT_EQ(left->size(), 2u);
  // A key that is not linked is no error: the same two links come back.
  EXPECT_EQ(run(issues::unlink_issue("linked", "NOL-1")), left);
  EXPECT_EQ(entry("linked").issues, *left);
  auto unknown = run(issues::unlink_issue("nobody", "NOL-53"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::holds_alternative<issues::unavailable::Other>(unknown.error()));
  issues::set_linear_endpoint({});
}

TEST_F(IssueCardsTest, LookupsThatDoNotAnswerCountAsFailedWithinTheLimit) {
  nolm::testing::FakeLinear linear(home() / "linear");
  issues::set_linear_endpoint({.url = linear.url()});
  write_file(home() / "credentials.json", json({{"linear", "lin_api_key"}}).dump());
  // The answers are held back past the 500 ms allowed below, so no lookup ends in time.
  linear.answer("by_key", {{"status", 200}, {"delay", 3}, {"json", {{"data", nullptr}}}});
  std::vector<std::string> listed;
  std::string expected = "go\n";
  for (int i = 1; i <= 40; ++i) {
    listed.push_back("NOL-" + std::to_string(i));
    // Together with the "go" line above this gives a blank line and then one line per issue,
    // without titles, since no title was found.
    expected += "\n#NOL-" + std::to_string(i);
  }
  const auto began = std::chrono::steady_clock::now();
  // The 40 listed issues exceed all three limits: 20 lookups in total, 4 at a time and 500 ms for
  // the whole.
  auto out = run(issues::resolve_session_issues(
      "go", listed, {.max_lookups = 20, .at_once = 4, .total = std::chrono::milliseconds(500)}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(out.text, expected);
  // An issue whose lookup failed or was not begun still gets its link, so 40 listed issues give 40
  // links.
  ASSERT_EQ(out.links.size(), 40u);
  EXPECT_EQ(out.links[39].identifier, "NOL-40");
  EXPECT_EQ(out.links[39].title, "");
  // The text "go" mentions no issue, so the links are exactly the listed ones.
  EXPECT_EQ(out.listed, out.links);
  EXPECT_LE(linear.requests().size(), 4u) << "a few at a time, none after the limit";

  // Without a key a listed Linear issue stands by without a request.
  std::filesystem::remove(home() / "credentials.json");
  // Counted before the call, so that the comparison below shows whether it made a request of its
  // own.
  const size_t asked = linear.requests().size();
  auto keyless = run(issues::resolve_session_issues("go", {"NOL-7"}));
  EXPECT_EQ(keyless.text, "go\n\n#NOL-7");
  EXPECT_EQ(linear.requests().size(), asked);
  issues::set_linear_endpoint({});
}

}  // namespace
}  // namespace nolm::orchestration
