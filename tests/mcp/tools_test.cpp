// The MCP tools against a data directory of the test's own: the catalogue
// byte for byte, the argument rules, project and bot lookups, cards, session
// reports, the waits, the gate of the acting tools and secret masking.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <typeinfo>

#include "mcp_server/dispatch.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"
#include "support/source_paths.h"
#include "tools_support.h"

namespace nolm::mcp::tools::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the definitions, so the comparisons below check the order of the tools as
// well as which ones are there.
std::vector<std::string> names_of(const std::vector<Json>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d["name"]);
  return out;
}

TEST(Catalogue, IsTheGoldenFileByteForByte) {
  // The expected text is read from the source tree, so an intended change to a definition needs
  // the golden file changed with it. The file is the indented dump plus one final newline.
  std::string golden = nolm::testing::read_file(std::string(NOLM_SOURCE_DIR) +
                                                "/tests/mcp/golden/tool_catalogue.json");
  // An assertion rather than an expectation: the test stops here, and an empty text never reaches
  // the parse further down.
  ASSERT_FALSE(golden.empty());
  // With false nothing is filtered out, so the golden file holds the acting tools as well as the
  // reading ones.
  std::vector<Json> all = visible_tool_definitions(tool_catalogue(), false);
  EXPECT_EQ(json::dump(Json(all), true) + "\n", golden);
  // Compact too, as the tools/list answer carries it.
  EXPECT_EQ(json::dump(Json(all)), json::dump(Json::parse(golden)));
  // The arrow of "answers" is one character, three bytes.
  std::string answers = all[7]["inputSchema"]["properties"]["answers"]["description"];
  // The size is in bytes. With one arrow of three bytes and the rest ASCII, 40 bytes are 38
  // characters. The index 7 is answer_card's place in the catalogue, so a tool added before it
  // moves this check to another definition.
  EXPECT_EQ(answers.size(), 40u);
}

TEST(Catalogue, ReadOnlyGrantsSeeTheSevenReadingToolsInOrder) {
  auto entries = tool_catalogue();
  // Stops the test on a catalogue of another size, before entries[1] is used below.
  ASSERT_EQ(entries.size(), 12u);
  // The same fact is held twice: read_only on the entry, and readOnlyHint in the definition a
  // client is shown. A new tool has to set both alike, or a client would be told something other
  // than what the entry says.
  for (const auto& entry : entries)
    EXPECT_EQ(entry.read_only, entry.definition["annotations"]["readOnlyHint"].get<bool>())
        << entry.definition["name"];
  // The filter drops start_session, send_message, stop_session, answer_card and send_to_bot and
  // leaves the rest in catalogue order. list_bots therefore follows wait_for_session directly.
  EXPECT_EQ(
      names_of(visible_tool_definitions(entries, true)),
      (std::vector<std::string>{"list_projects", "list_sessions", "read_session",
                                "wait_for_session", "list_bots", "read_bot", "wait_for_bot"}));
  EXPECT_EQ(names_of(visible_tool_definitions(entries, false)),
            (std::vector<std::string>{"list_projects", "list_sessions", "read_session",
                                      "wait_for_session", "start_session", "send_message",
                                      "stop_session", "answer_card", "list_bots", "read_bot",
                                      "wait_for_bot", "send_to_bot"}));
  // A definition begins with "annotations" and ends with "title"; integer
  // bounds carry no fraction.
  std::string text = json::dump(entries[1].definition);
  // Object keys are written in alphabetical order, whatever order the definition was built in.
  // That is what makes a byte comparison with a stored file possible.
  EXPECT_TRUE(text.starts_with(R"({"annotations":{"openWorldHint":false,"readOnlyHint":true})"))
      << text;
  // A bound held as a floating-point number would be written as 100.0 and fail here.
  EXPECT_NE(text.find(R"("maximum":100,"minimum":1,"type":"integer")"), std::string::npos);
}

TEST(Arguments, CountsTextsAndRequiredTexts) {
  struct Count {
    const char* value;
    std::optional<uint64_t> taken;
  };
  // Integers made in memory are signed ones.
  EXPECT_EQ(optional_count(Json{{"n", 5}}, "n"), 5u);
  // A signed 5 is taken and a signed -5 is not, so the value's sign decides and not the integer
  // type that happens to hold it.
  EXPECT_EQ(optional_count(Json{{"n", -5}}, "n"), std::nullopt);
  // The spelling of a number matters: 5.0 and 1e1 are whole in value but are parsed as
  // floating-point numbers, so they count as absent. The last case is the largest uint64_t, which
  // must come through without wrapping or rounding.
  for (auto c : {Count{"5", 5}, Count{"0", 0}, Count{"\"5\"", {}}, Count{"5.0", {}},
                 Count{"1e1", {}}, Count{"-5", {}}, Count{"null", {}}, Count{"true", {}},
                 Count{"18446744073709551615", UINT64_MAX}}) {
    Json arguments = Json::parse(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(optional_count(arguments, "n"), c.taken) << c.value;
  }
  struct Required {
    const char* arguments;
    const char* taken;  // null: "n is required"
  };
  // A text counts as missing when nothing but white space is in it, and the ideographic space
  // U+3000 is white space here too. A text that is taken keeps its outer spaces, as " id " shows.
  // The last case is an array holding a string: arguments that are no object have no fields at
  // all.
  for (auto c : {Required{R"({"n":" id "})", " id "}, Required{R"({"n":"x"})", "x"},
                 Required{R"({"n":""})", nullptr}, Required{R"({"n":"  \t"})", nullptr},
                 Required{"{\"n\":\"\u3000\"}", nullptr}, Required{R"({"n":5})", nullptr},
                 Required{R"({"n":null})", nullptr}, Required{R"({"n":["x"]})", nullptr},
                 Required{R"({})", nullptr}, Required{R"(["x"])", nullptr}}) {
    auto read = required_string_argument(Json::parse(c.arguments), "n");
    if (c.taken) {
      EXPECT_EQ(read, std::string(c.taken)) << c.arguments;
    } else {
      EXPECT_EQ(read, std::unexpected(std::string("n is required"))) << c.arguments;
    }
  }
  // An optional text may be empty, and that differs from absent. Whether a blank one means "not
  // given" is left to the code that uses it, as match_project does below.
  EXPECT_EQ(optional_text(Json::parse(R"({"t":""})"), "t"), std::string());
  EXPECT_EQ(optional_text(Json::parse(R"({"t":1})"), "t"), std::nullopt);
}

// Sets just the two fields the matching tests look at; the rest stay as default-made.
projects::Project project(const std::string& name, const std::string& path) {
  projects::Project p;
  p.name = name;
  p.path = path;
  return p;
}

TEST(Projects, ThreePassesAndTheirTexts) {
  // Two projects, so that a missing name is a real question. With a single project match_project
  // picks that one instead of asking.
  const projects::ProjectList two{project("api", "/r/api"), project("web", "/r/web")};
  // The second's path is the first's name: the path pass runs first.
  const projects::ProjectList clash{project("/r/b", "/r/a"), project("b", "/r/b")};
  // A folder name that matches only in Unicode case.
  const projects::ProjectList folders{project("first", "/r/\xC3\x89t\xC3\xA9"),
                                      project("Web", "/r/site"), project("root", "/"),
                                      project("up", "/r/..")};
  // An absent text and an empty one are separate inputs here, because both must lead to the same
  // answer.
  struct Case {
    const projects::ProjectList* list;
    std::optional<std::string> text;
    Result<std::string> found;
  };
  const projects::ProjectList none;
  const projects::ProjectList one{project("solo", "/r/solo")};
  // The text is trimmed before it is matched, so "  WEB  " finds web. Paths are compared with
  // their case, so "/R/API" finds nothing. In the clash list "/r/b" is the first project's name
  // and the second's path, and the answer is the second's path. In "No project ... One of" two of
  // the dots are the text asked for and the third ends the sentence.
  const Case cases[] = {
      {&two, "  WEB  ", "/r/web"},
      {&two, "/r/api", "/r/api"},
      {&two, "mobile", std::unexpected(std::string("No project mobile. One of: api, web"))},
      {&two, "/R/API", std::unexpected(std::string("No project /R/API. One of: api, web"))},
      {&two, std::nullopt, std::unexpected(std::string("Which project? One of: api, web"))},
      {&two, "   ", std::unexpected(std::string("Which project? One of: api, web"))},
      {&one, std::nullopt, "/r/solo"},
      {&one, "", "/r/solo"},
      {&none, std::nullopt,
       std::unexpected(std::string("No projects on this machine yet. Add one in Nolm first."))},
      {&none, "x", std::unexpected(std::string("No project x. One of: "))},
      {&clash, "/r/b", "/r/b"},
      {&folders, "\xC3\xA9t\xC3\xA9", "/r/\xC3\x89t\xC3\xA9"},
      {&folders, "WEB", "/r/site"},
      {&folders, "SITE", "/r/site"},
      {&folders, "..", std::unexpected(std::string("No project ... One of: first, Web, root, up"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_project(*c.list, c.text), c.found) << c.text.value_or("(none)");
}

TEST(Cards, PermissionAndQuestionCards) {
  // The dump shows what a card makes of an ask: the tool's input becomes a string holding JSON,
  // not a nested object, and each option keeps a label and the option_id that answers it.
  Json ask = permission_ask("s1", "r1", {{"displayName", "Write file"}});
  EXPECT_EQ(
      json::dump(ask_card(ask)),
      R"({"description":"hello.txt","input":"{\"file_path\":\"hello.txt\"}","kind":"permission",)"
      R"("options":[{"label":"Allow","option_id":"allow"},{"label":"Deny","option_id":"deny"}],)"
      R"("request_id":"r1","title":"Write a file","tool":"Write file"})");
  // The display name is shown if it is a string, otherwise the tool name if that is a string,
  // otherwise null. A number such as 5 is passed over, not turned into text.
  struct Tool {
    Json display, tool;
    Json shown;
  };
  for (const auto& c : {Tool{"D", "T", "D"}, Tool{nullptr, "T", "T"}, Tool{5, "T", "T"},
                        Tool{5, 6, nullptr}, Tool{nullptr, nullptr, nullptr}}) {
    Json payload{{"type", "permission_requested"}, {"requestId", "r"}};
    // A null in the table leaves the key out of the payload altogether, so those rows test a
    // missing field and not a field set to null.
    if (!c.display.is_null()) payload["displayName"] = c.display;
    if (!c.tool.is_null()) payload["toolName"] = c.tool;
    EXPECT_EQ(ask_card(Json{{"sessionId", "s"}, {"payload", payload}})["tool"], c.shown)
        << payload.dump();
  }
  // No input reads "null"; options that are no array give none.
  Json bare = ask_card(
      Json{{"sessionId", "s"}, {"payload", {{"type", "permission_requested"}, {"options", 3}}}});
  // The missing input is still a string, the four letters null, while the missing request id is a
  // real JSON null.
  EXPECT_EQ(bare["input"], "null");
  EXPECT_EQ(bare["options"], Json::array());
  EXPECT_EQ(bare["request_id"], nullptr);
  // A long input is cut at 1500 characters, counted as characters.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";
  // Each "é" is one character but two bytes. A cut that counted bytes would come out much shorter,
  // and one at an odd place could split a character.
  Json cut = ask_card(permission_ask("s", "r", {{"input", {{"a", long_text}, {"b", long_text}}}}));
  std::string input = cut["input"];
  EXPECT_TRUE(input.starts_with(R"({"a":")"));
  // The opening, a's 1000, then b's opening and 487 of its characters.
  EXPECT_EQ(input.size(), 6 + 2000 + 7 + 487 * 2u);
  // The first question has every field, the second only its text. The card reduces options to
  // their labels, so the description is lost, and gives null for the missing multiSelect and an
  // empty list for the missing options.
  Json questions{
      {"sessionId", "s"},
      {"payload",
       {{"type", "questions_asked"},
        {"requestId", "q1"},
        {"questions", Json::array({{{"question", "Which?"},
                                    {"multiSelect", true},
                                    {"options", Json::array({{{"label", "A"}, {"description", "a"}},
                                                             {{"label", "B"}}})}},
                                   {{"question", "Why?"}}})}}}};
  EXPECT_EQ(
      json::dump(ask_card(questions)),
      R"({"kind":"questions","questions":[{"multi_select":true,"options":["A","B"],"question":"Which?"},)"
      R"({"multi_select":null,"options":[],"question":"Why?"}],"request_id":"q1"})");
  // Cards of a session, in the asks' order; an ask without a string id is nobody's.
  std::vector<Json> asks{permission_ask("s1", "a"), permission_ask("s2", "b"),
                         permission_ask("s1", "c"), Json{{"sessionId", 5}, {"payload", {}}}};
  // Ids are compared exactly. A session id that is the number 5 does not match the text "5", and "
  // s1" with its space does not match "s1".
  Json cards = session_cards(asks, "s1");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["request_id"], "a");
  EXPECT_EQ(cards[1]["request_id"], "c");
  EXPECT_TRUE(has_open_card(asks, "s2"));
  EXPECT_FALSE(has_open_card(asks, "s3"));
  EXPECT_FALSE(has_open_card(asks, "5"));
  EXPECT_EQ(session_cards(asks, " s1"), Json::array());
}

// A card belongs to a bot when the session that asks can be followed upwards to a session in the
// bot's folder. The number of links followed is limited, and this test fixes the limit from both
// sides.
TEST(Cards, ABotsTaskIsFoundSevenLinksBelowItsChatAndNotEight) {
  bots::Bot bot;
  bot.id = "b1";
  bot.name = "Helper";
  bot.path = "/bots/b1";
  std::vector<records::SessionIndexItem> sessions;
  // Appends to the shared list, so the entry just added is the last one; the adopted session below
  // relies on that.
  auto add = [&](const std::string& id, const std::string& cwd, std::optional<std::string> parent) {
    records::SessionIndexItem entry;
    entry.session_id = id;
    entry.cwd = cwd;
    entry.title = "T " + id;
    entry.parent_session_id = std::move(parent);
    sessions.push_back(entry);
  };
  add("chat", "/bots/b1/", std::nullopt);  // a trailing "/" is the same folder
  // Builds a chain: t1 hangs from chat, t2 from t1, and so on to t8. That puts t7 seven links
  // below the chat and t8 eight.
  for (int i = 1; i <= 8; ++i)
    add("t" + std::to_string(i), "/work", i == 1 ? "chat" : "t" + std::to_string(i - 1));
  // Another session through adoptedBy.
  add("z-adopted", "/work", std::nullopt);
  // This session has no parent, so adopted_by is its sole link to the chat. Its card must be found
  // through that link.
  sessions.back().adopted_by = "chat";
  // The asks are deliberately out of order, and the last names a session that is in no index. It
  // must be dropped without disturbing the others.
  std::vector<Json> asks{permission_ask("t8", "r8"),   permission_ask("t7", "r7"),
                         permission_ask("chat", "rc"), permission_ask("z-adopted", "rz"),
                         permission_ask("t7", "r7b"),  permission_ask("gone", "rg")};
  std::vector<bots::Bot> list{bot};
  auto cards = bot_cards_over(asks, sessions, list);
  std::vector<std::string> seen;
  for (const auto& [id, card] : cards) {
    EXPECT_EQ(id, "b1");
    seen.push_back(card["session_id"].get<std::string>() + "/" +
                   card["request_id"].get<std::string>() + "/" +
                   card["session_title"].get<std::string>());
  }
  // t8 is one link too far and gone has no entry, so neither appears. The cards come grouped by
  // session and not in the order of the asks, but the two of t7 keep their order, r7 before r7b.
  EXPECT_EQ(seen, (std::vector<std::string>{"chat/rc/T chat", "t7/r7/T t7", "t7/r7b/T t7",
                                            "z-adopted/rz/T z-adopted"}));
  // Without a bot no session has an owner, so the open asks give no cards.
  EXPECT_TRUE(bot_cards_over(asks, sessions, {}).empty());
}

TEST(Reports, TurnOutcomes) {
  struct Case {
    Json payload;
    Json outcome;
  };
  // The one answer for a turn that was ended from outside, whatever its status was.
  const Json stopped{{"note", "Stopped on request. Send a message to carry on."},
                     {"outcome", "stopped"}};
  // The reason is looked at before the status: "aborted" gives stopped even for an error. It must
  // match one of the four words exactly, so "Cancelled" and "abort" count as finished. A failed
  // turn shows its own text with the spaces kept, unless the text is blank or missing; then a
  // fixed sentence stands in. On success the text is not reported as an error.
  const Case cases[] = {
      {turn_completed("success", "aborted_by_user"), stopped},
      {turn_completed("error", "aborted"), stopped},
      {turn_completed("success", "cancelled"), stopped},
      {turn_completed("success", "interrupted"), stopped},
      {turn_completed("success", "Cancelled"), {{"outcome", "finished"}}},
      {turn_completed("success", "abort"), {{"outcome", "finished"}}},
      {turn_completed("error", std::nullopt, "  \n"),
       {{"error", "The turn failed."}, {"outcome", "failed"}}},
      {turn_completed("error", std::nullopt, " broke "),
       {{"error", " broke "}, {"outcome", "failed"}}},
      {turn_completed("error"), {{"error", "The turn failed."}, {"outcome", "failed"}}},
      {turn_completed("success", std::nullopt, "done"), {{"outcome", "finished"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_outcome(c.payload), c.outcome) << c.payload.dump();
}

TEST(Reports, TheTailAfterTheLatestTopLevelPrompt) {
  records::SessionIndexItem entry;
  entry.session_id = "s1";
  entry.title = "T";
  entry.project_path = "/p";
  entry.model = "m";
  entry.status = records::SessionStatus::InProgress;
  // No events: the defaults.
  Json empty = build_session_report(entry, {}, {});
  EXPECT_EQ(
      json::dump(empty),
      R"({"branch":null,"harness":"claude_code","last_prompt":null,"model":"m","open_cards":[],)"
      R"("project":"/p","reply":"","session_id":"s1","status":"in_progress","title":"T",)"
      R"("tool_calls":0,"turn":null})");
  // The third argument marks an event as not top-level. Such events are mixed in as a prompt, a
  // tool call and a text, and the report must ignore each of them. The prompt "sub" in particular
  // must not become the start of the tail.
  std::vector<records::AgentEvent> events{event_of("s1", user_message("first")),
                                          event_of("s1", assistant_text("old")),
                                          event_of("s1", turn_completed("success")),
                                          event_of("s1", user_message("second")),
                                          event_of("s1", user_message("sub"), true),
                                          event_of("s1", assistant_text("one")),
                                          event_of("s1", tool_started("Bash")),
                                          event_of("s1", tool_started("Read")),
                                          event_of("s1", tool_started("Sub"), true),
                                          event_of("s1", turn_completed("error")),
                                          event_of("s1", assistant_text("two")),
                                          event_of("s1", assistant_text("hidden"), true),
                                          event_of("s1", turn_completed("success", "interrupted"))};
  entry.branch = "nolm/x";
  // The tail starts after "second", so "old" and the first turn are out. "one" and "two" are
  // joined by an empty line although a turn ended between them. Bash and Read make two tool calls,
  // and of the two turn ends the later one, the interrupted one, gives the outcome.
  Json report = build_session_report(entry, events, {permission_ask("s1", "r1")});
  EXPECT_EQ(report["last_prompt"], "second");
  EXPECT_EQ(report["reply"], "one\n\ntwo");
  EXPECT_EQ(report["tool_calls"], 2);
  EXPECT_EQ(report["turn"]["outcome"], "stopped");
  EXPECT_EQ(report["branch"], "nolm/x");
  EXPECT_EQ(report["open_cards"].size(), 1u);
  // Without a top-level prompt every top-level event is the tail.
  Json no_prompt = build_session_report(
      entry, {event_of("s1", user_message("sub"), true), event_of("s1", assistant_text("a"))}, {});
  EXPECT_EQ(no_prompt["last_prompt"], nullptr);
  EXPECT_EQ(no_prompt["reply"], "a");
  // 6000 characters are kept whole; 6001 lose their first to "…".
  std::string exact;
  // 6000 of these characters are 12000 bytes, so this also fails if the limit is counted in bytes.
  for (int i = 0; i < 6000; ++i) exact += "\xC3\xA9";
  EXPECT_EQ(build_session_report(entry, {event_of("s1", assistant_text(exact))}, {})["reply"],
            exact);
  // The reply keeps its end, unlike a card's input, which keeps its beginning. The "…" is not
  // counted in the limit: the result is the mark plus all 6000 characters.
  std::string over = "x" + exact;
  EXPECT_EQ(build_session_report(entry, {event_of("s1", assistant_text(over))}, {})["reply"],
            "\u2026" + exact);
}

TEST(Waits, TheLimitFromSeconds) {
  struct Case {
    const char* seconds;
    uint64_t limit;
  };
  // A count is held between 1 and 50, and anything that is no count gives 45. That is why -5 gives
  // 45 and not 1: optional_count has already turned it into "not given" before the limit is worked
  // out.
  for (auto c : {Case{"0", 1}, Case{"2", 2}, Case{"500", 50}, Case{"\"10\"", 45}, Case{"-5", 45},
                 Case{"2.5", 45}, Case{"50", 50}, Case{"null", 45}}) {
    Json arguments = Json::parse(std::string(R"({"seconds":)") + c.seconds + "}");
    EXPECT_EQ(wait_limit(optional_count(arguments, "seconds")), c.limit) << c.seconds;
  }
}

// Each of the sixteen kinds, default-made.
template <class... Kinds>
void expect_refused(events::EventSink& sink, runtime::Runtime& runtime) {
  (
      [&] {
        // The comma fold runs this lambda once for each kind in the list. The failure message
        // carries the type's name, the one way to tell which of them failed.
        auto answer = runtime.block_on(run_assistant_request(protocol::Request(Kinds{}), sink));
        EXPECT_EQ(answer, std::unexpected(std::string("not an assistant's request")))
            << typeid(Kinds).name();
      }(),
      ...);
}

TEST_F(ToolsTest, SixteenKindsAreRefusedAndAnErrorAnswerIsItsMessage) {
  namespace p = protocol;
  // A default-made request is enough, because the refusal depends on the kind and not on the
  // fields. A new kind that assistants may not send belongs in this list.
  expect_refused<p::AddServer, p::ListServers, p::RemoveServer, p::RenameServer, p::SetServerOn,
                 p::SetRemoteAccess, p::OnMachine, p::ShareMachines, p::PairAssistant,
                 p::ListAssistants, p::RevokeAssistant, p::Login, p::LinkStatus, p::Logout,
                 p::SecretPath, p::ListSecrets>(sink_, runtime_);
  // Nothing ran: no server list, no pairing was written.
  EXPECT_FALSE(std::filesystem::exists(home() / "servers.json"));
  // A refusal must come before any work. A request that was handled first and refused afterwards
  // could leave one of these files behind.
  EXPECT_FALSE(std::filesystem::exists(home() / "mcp.json"));
  // The handler's Error answer comes back as its text.
  p::StopSession stop;
  // No session is saved in this test, so the stop has to fail in the handler itself.
  stop.session_id = "nobody";
  auto stopped = run(run_assistant_request(stop, sink_));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("nobody"), std::string::npos) << stopped.error();
  // The tool is compared with the error just received and not with a fixed text, so the handler
  // may reword its message without breaking this line.
  EXPECT_EQ(call("stop_session", {{"session_id", "nobody"}}), std::unexpected(stopped.error()));
  // Any other answer is named in its debugging form: variant and fields.
  EXPECT_EQ(unexpected_answer(p::Response(p::response::Sent{.queued = true})),
            "unexpected answer: Sent { queued: true }");
}

TEST_F(ToolsTest, ArgumentsThatAreNoObjectAreAllAbsent) {
  // Two projects are needed for start_session to ask which one. With a single project it would be
  // chosen without asking, and the failure would be about something else.
  save_projects(
      {project("api", (home() / "api").string()), project("web", (home() / "web").string())});
  struct Case {
    const char* tool;
    const char* failure;  // null: it runs
  };
  // Tools without a required argument run, and the others name the first thing they miss. The last
  // row shows that tool names are matched with their case.
  const Case cases[] = {{"list_projects", nullptr},
                        {"list_sessions", nullptr},
                        {"list_bots", nullptr},
                        {"read_session", "session_id is required"},
                        {"wait_for_session", "session_id is required"},
                        {"start_session", "Which project? One of: api, web"},
                        {"send_message", "session_id is required"},
                        {"stop_session", "session_id is required"},
                        {"answer_card", "session_id is required"},
                        {"read_bot", "bot is required"},
                        {"wait_for_bot", "bot is required"},
                        {"send_to_bot", "bot is required"},
                        {"List_projects", "no tool List_projects"}};
  // An empty object stands beside the three values that are no object, because all of them must
  // give the same result.
  for (const char* arguments : {"null", "[1]", "\"x\"", "{}"}) {
    for (const auto& c : cases) {
      auto result = call(c.tool, Json::parse(arguments));
      if (c.failure) {
        EXPECT_EQ(result, std::unexpected(std::string(c.failure))) << c.tool << " " << arguments;
      } else {
        // The streamed part is evaluated only when the check fails, so error() is not read on a
        // result that holds a value.
        EXPECT_TRUE(result) << c.tool << " " << arguments << ": " << result.error();
      }
    }
  }
  // A blank message names message; neither argument names session_id.
  EXPECT_EQ(call("send_message", {{"session_id", "s"}, {"message", "  "}}),
            std::unexpected(std::string("message is required")));
  // With both arguments unusable the session id is reported, so it is checked first.
  EXPECT_EQ(call("send_message", {{"session_id", " "}}),
            std::unexpected(std::string("session_id is required")));
  // There is no bot "b" here, yet the message is what fails: the arguments are checked before the
  // bot is looked up.
  EXPECT_EQ(call("send_to_bot", {{"bot", "b"}, {"message", " "}}),
            std::unexpected(std::string("message is required")));
  // A blank prompt with an unknown project fails on the project.
  EXPECT_EQ(call("start_session", {{"project", "nope"}, {"prompt", " "}}),
            std::unexpected(std::string("No project nope. One of: api, web")));
  // The project is found this time, so the check reaches the prompt, and a number is no prompt.
  EXPECT_EQ(call("start_session", {{"project", "api"}, {"prompt", 5}}),
            std::unexpected(std::string("prompt is required")));
  // An option_id that is not a string counts as not given. The complaint comes although session
  // "s" does not exist, so this check too runs before any lookup.
  EXPECT_EQ(
      call("answer_card", {{"session_id", "s"}, {"request_id", "r"}, {"option_id", 5}}),
      std::unexpected(std::string("Give option_id for a permission, or answers for questions.")));
  // A session id with spaces around it reaches the body with them.
  EXPECT_EQ(call("read_session", {{"session_id", " s1 "}}),
            std::unexpected(std::string("no session  s1  on this machine")));
  EXPECT_EQ(
      call("read_bot", {{"bot", "nobody"}}),
      std::unexpected(std::string("no bot named \"nobody\" \u2014 `nolm bot ls` lists them")));
}

TEST_F(ToolsTest, ListsProjectsAndSessions) {
  EXPECT_EQ(json::dump(*call("list_projects")), R"({"projects":[]})");
  EXPECT_EQ(json::dump(*call("list_sessions"), true), "{\n  \"sessions\": []\n}");
  const std::string api = (home() / "api").string(), web = (home() / "web").string();
  save_projects({project("api", api), project("Web", web)});
  store::SessionList list;
  for (int i = 0; i < 40; ++i) {
    char stamp[32];
    // The minute is the session's number, from 00 to 39, so a higher number is a newer session and
    // the text order is the time order.
    std::snprintf(stamp, sizeof stamp, "2026-01-02T09:%02d:00.000Z", i);
    // Odd numbers belong to web and even ones to api, twenty each.
    list.push_back(session("s" + std::to_string(i), i % 2 ? web : api, stamp));
  }
  list[39].hidden = true;                 // the newest, never listed
  list[38].archived = true;               // neither
  list[37].modified = list[36].modified;  // equal times keep the index order
  list[37].branch = "nolm/b";
  list.push_back(session("other", web + "/", "2026-01-03T00:00:00.000Z"));  // another spelling
  save_sessions(list);
  // The second ask names a session that is not in the list, and it must neither add a row nor mark
  // one as waiting.
  set_asks({permission_ask("s36", "r"), permission_ask("nobody", "r2")});

  auto ids = [](const Json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer["sessions"]) out.push_back(row["session_id"]);
    return out;
  };
  auto all = call("list_sessions");
  ASSERT_TRUE(all) << all.error();
  // Of 41 sessions 39 may be listed, and without a limit 30 are. "other" is the newest by date.
  // s36 and s37 share 09:36 and stay in index order, so a sort that does not keep equal elements
  // in place would fail here.
  ASSERT_EQ((*all)["sessions"].size(), 30u);
  EXPECT_EQ(ids(*all)[0], "other");
  EXPECT_EQ(ids(*all)[1], "s36");
  EXPECT_EQ(ids(*all)[2], "s37");
  EXPECT_EQ((*all)["sessions"][1]["waiting"], true);
  EXPECT_EQ((*all)["sessions"][2]["waiting"], false);
  EXPECT_EQ(json::dump((*all)["sessions"][2]),
            R"({"branch":"nolm/b","harness":"claude_code","modified":"2026-01-02T09:36:00.000Z",)"
            R"("project":")" +
                web +
                R"(","session_id":"s37","status":"idle","title":"Session s37",)"
                R"("waiting":false})");
  EXPECT_EQ((*all)["sessions"][1]["branch"], nullptr);
  struct Limit {
    Json limit;
    size_t rows;
  };
  // A count below 1 becomes 1. A value that is no count, such as -3, 2.5 or "10", falls back to
  // 30. 1000 is not refused and returns all 39 rows there are.
  for (const auto& c : {Limit{0, 1}, Limit{1000, 39}, Limit{-3, 30}, Limit{2.5, 30},
                        Limit{"10", 30}, Limit{5, 5}}) {
    auto answer = call("list_sessions", {{"limit", c.limit}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["sessions"].size(), c.rows) << c.limit;
  }
  // A project by name in any ASCII case: its exact path only.
  auto of_web = call("list_sessions", {{"project", "wEB"}, {"limit", 100}});
  ASSERT_TRUE(of_web);
  EXPECT_EQ((*of_web)["sessions"].size(), 19u);  // 20 odd ones, less the hidden
  for (const auto& row : (*of_web)["sessions"]) EXPECT_EQ(row["project"], web);
  // An empty project is not the same as none. Leaving the argument out lists every project's
  // sessions, while giving an empty one asks which is meant.
  EXPECT_EQ(call("list_sessions", {{"project", ""}}),
            std::unexpected(std::string("Which project? One of: api, Web")));
}

TEST_F(ToolsTest, ReadsASessionFromItsLogAndTheOpenAsks) {
  save_sessions({session("s1", "/p")});
  // The session is in the index but has no log yet, which reads as an empty report and not as an
  // error.
  auto bare = call("read_session", {{"session_id", "s1"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["last_prompt"], nullptr);
  EXPECT_EQ((*bare)["reply"], "");
  for (const auto& payload : {user_message("do it"), assistant_text("on it"), tool_started("Write"),
                              turn_completed("success")})
    append(event_of("s1", payload));
  // The second ask belongs to another session and must not show up among the open cards of s1.
  set_asks({permission_ask("s1", "r1"), permission_ask("s2", "r2")});
  auto report = call("read_session", {{"session_id", "s1"}});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["last_prompt"], "do it");
  EXPECT_EQ((*report)["reply"], "on it");
  EXPECT_EQ((*report)["tool_calls"], 1);
  EXPECT_EQ((*report)["turn"], (Json{{"outcome", "finished"}}));
  ASSERT_EQ((*report)["open_cards"].size(), 1u);
  EXPECT_EQ((*report)["open_cards"][0]["request_id"], "r1");
  // An unknown session is an error at once, not a wait that times out.
  EXPECT_EQ(call("wait_for_session", {{"session_id", "nope"}}),
            std::unexpected(std::string("no session nope on this machine")));
}

using Clock = std::chrono::steady_clock;

TEST_F(ToolsTest, WaitsSettleTimeOutAndEndAtACard) {
  auto idle = session("idle", "/p");
  auto busy = session("busy", "/p");
  busy.status = records::SessionStatus::InProgress;
  save_sessions({idle, busy});
  // Both bounds matter. The lower one shows that the wait did not answer early, the upper one that
  // it ended for the expected reason: an idle session is done before 5 s although its limit is 45
  // s or 50 s.
  struct Case {
    const char* id;
    Json seconds;  // null: not given
    bool timed_out;
    std::chrono::milliseconds at_least, below;
  };
  // An idle session settles just after 3 s; a shorter limit ends the wait
  // first, timed out, as a working session's limit does (0 counts as 1).
  const Case cases[] = {{"idle", nullptr, false, 3000ms, 5000ms},
                        {"idle", 500, false, 3000ms, 5000ms},
                        {"busy", 0, true, 1000ms, 2500ms},
                        {"busy", 2, true, 2000ms, 3500ms},
                        {"idle", 2, true, 2000ms, 3000ms}};
  for (const auto& c : cases) {
    Json arguments{{"session_id", c.id}};
    // The key is added only if the row has a value, so the null row tests the default limit with a
    // missing argument.
    if (!c.seconds.is_null()) arguments["seconds"] = c.seconds;
    auto start = Clock::now();
    auto answer = call("wait_for_session", arguments);
    auto took = Clock::now() - start;
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["timed_out"], c.timed_out) << c.id << " " << c.seconds;
    EXPECT_GE(took, c.at_least) << c.id << " " << c.seconds;
    EXPECT_LT(took, c.below) << c.id << " " << c.seconds;
  }
}

TEST_F(ToolsTest, AWaitEndsAtTheLookAfterACardOpensOrTheSessionGoes) {
  auto busy = session("busy", "/p");
  busy.status = records::SessionStatus::InProgress;
  save_sessions({busy, session("other", "/p")});
  // A card opens once the wait has looked twice.
  int reads = ask_reads();
  // The call blocks until the wait ends, so it runs on a thread of its own while this one changes
  // the asks. If the assertion below fails, the future's destructor still waits for that thread,
  // so the captured fixture outlives it.
  auto waiting = std::async(std::launch::async, [&] {
    return call("wait_for_session", {{"session_id", "busy"}, {"seconds", 20}});
  });
  // Counting the looks makes sure the wait is under way before the card opens. A fixed sleep could
  // be too short on a slow machine, and the card would then be there at the first look.
  ASSERT_TRUE(wait_for_ask_reads(reads + 2));
  auto opened = Clock::now();
  // The card of "other" is opened with it. It must not appear in the answer, which holds busy's
  // card alone.
  set_asks({permission_ask("other", "x"), permission_ask("busy", "r1")});
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error();
  // The limit is 20 s, so an answer within 2 s can only come from the card. The bound leaves room
  // for the pause between two looks.
  EXPECT_LT(Clock::now() - opened, 2s);
  EXPECT_EQ((*answer)["timed_out"], false);
  ASSERT_EQ((*answer)["open_cards"].size(), 1u);
  EXPECT_EQ((*answer)["open_cards"][0]["options"][0]["option_id"], "allow");

  // The session is deleted while the wait looks.
  set_asks({});
  // The asks were emptied first, since a card still open would end this wait at its first look.
  // The count has grown in the meantime, so it is read afresh before the second wait starts.
  reads = ask_reads();
  auto deleted = std::async(std::launch::async, [&] {
    return call("wait_for_session", {{"session_id", "busy"}, {"seconds", 20}});
  });
  ASSERT_TRUE(wait_for_ask_reads(reads + 2));
  // The list is saved again without "busy". The wait then ends with the error for an unknown
  // session and not with the last report it could have given.
  save_sessions({session("other", "/p")});
  EXPECT_EQ(deleted.get(), std::unexpected(std::string("no session busy on this machine")));
}

TEST_F(ToolsTest, BotsTheirChatsAndTheCardsOfTheirTasks) {
  // The bots are loaded as everywhere else: the first listing makes the
  // first bot, once; a list emptied afterwards lists none.
  auto first = call("list_bots");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["bots"].size(), 1u);
  EXPECT_EQ((*first)["bots"][0]["name"], std::string(bots::kDefaultBotName));
  save_bots({});
  EXPECT_EQ(json::dump(*call("list_bots")), R"({"bots":[]})");
  bots::Bot helper = make_bot("b1", "Helper");
  bots::Bot quiet = make_bot("b2", "Quiet");
  // The two names differ only in case, which makes a lookup by name ambiguous while the ids stay
  // distinct.
  bots::Bot twin_a = make_bot("b3", "Twin");
  bots::Bot twin_b = make_bot("b4", "twin");
  save_bots({helper, quiet, twin_a, twin_b});
  // A session whose folder is the bot's own is the bot's chat. It is in progress, so the bot shows
  // as working.
  auto chat = session("chat", helper.path, "2026-01-02T10:00:00.000Z");
  chat.status = records::SessionStatus::InProgress;
  auto task = session("task", "/work");
  task.parent_session_id = "chat";
  auto quiet_task = session("qtask", "/work");  // no chat, yet a task under the bot's folder
  auto quiet_parent = session("qparent", quiet.path);
  quiet_parent.archived = true;
  quiet_task.parent_session_id = "qparent";
  save_sessions({chat, task, quiet_parent, quiet_task});
  append(event_of("chat", user_message("hello bot")));
  append(event_of("chat", assistant_text("hi")));
  // The ask comes from the task and not from the chat, so the bot can be waiting only if the cards
  // of its tasks are counted.
  set_asks({permission_ask("task", "rt")});

  auto listed = call("list_bots");
  ASSERT_TRUE(listed) << listed.error();
  const Json& rows = (*listed)["bots"];
  // Stops here on a wrong number, because the rows are then read by index, in the order the bots
  // were saved.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["working"], true);
  EXPECT_EQ(rows[0]["waiting"], true);
  EXPECT_EQ(rows[0]["session_id"], "chat");
  EXPECT_EQ(rows[0]["modified"], "2026-01-02T10:00:00.000Z");
  ASSERT_EQ(rows[0]["open_cards"].size(), 1u);
  // The card names the task that asks, not the chat, so an answer can be sent to the right
  // session.
  EXPECT_EQ(rows[0]["open_cards"][0]["session_id"], "task");
  EXPECT_EQ(rows[0]["open_cards"][0]["session_title"], "Session task");
  EXPECT_EQ(rows[2]["waiting"], false);
  EXPECT_EQ(rows[2]["working"], false);

  // Spaces around a bot's id or name are dropped, whereas a session id is used exactly as given.
  auto read = call("read_bot", {{"bot", " b1 "}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->contains("project"));
  EXPECT_FALSE(read->contains("branch"));
  EXPECT_EQ((*read)["last_prompt"], "hello bot");
  EXPECT_EQ((*read)["open_cards"].size(), 1u);
  EXPECT_EQ((*read)["name"], "Helper");
  EXPECT_EQ((*call("read_bot", {{"bot", "HELPER"}}))["bot_id"], "b1");
  // "twin" is the exact name of b4, but a match in the same case does not win over one in another
  // case. The message therefore lists the ids, which are the way to choose.
  EXPECT_EQ(
      call("read_bot", {{"bot", "twin"}}),
      std::unexpected(std::string("2 bots are named \"twin\" \u2014 name one by id: b3, b4")));
  // A bot without a chat gets a short answer of its own: reply is null and not an empty text, and
  // a note says how to begin.
  EXPECT_EQ(json::dump(*call("read_bot", {{"bot", "b3"}})),
            R"({"bot_id":"b3","name":"Twin","note":"No chat yet: send_to_bot starts one.",)"
            R"("open_cards":[],"reply":null,"status":"idle"})");

  // A bot without a chat answers at once; one whose task holds a card ends
  // at the first look although its chat is working.
  auto start = Clock::now();
  auto no_chat = call("wait_for_bot", {{"bot", "b4"}, {"seconds", 30}});
  ASSERT_TRUE(no_chat);
  EXPECT_EQ((*no_chat)["timed_out"], false);
  auto at_card = call("wait_for_bot", {{"bot", "Helper"}, {"seconds", 30}});
  ASSERT_TRUE(at_card);
  EXPECT_EQ((*at_card)["timed_out"], false);
  // The bound covers both waits together. It is below the 3 s an idle session needs to settle, so
  // neither wait went through the settling time.
  EXPECT_LT(Clock::now() - start, 1s);
  // Without the card the working chat runs to the limit.
  set_asks({});
  // This is the same call as before but with no card open. It runs out its 1 s, which shows that
  // the card, and not the state of the chat, ended the earlier wait.
  auto timed = call("wait_for_bot", {{"bot", "Helper"}, {"seconds", 1}});
  ASSERT_TRUE(timed);
  EXPECT_EQ((*timed)["timed_out"], true);
}

TEST_F(ToolsTest, RememberedSecretsAreMaskedInEveryAnswer) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  // Remembered values outlive a single test, so the destructor clears them. It runs even when an
  // assertion leaves the test early, and later tests then do not find their texts masked.
  struct Forget {
    ~Forget() { store::forget_secret_values_for_tests(); }
  } forget;
  store::remember_secret_value(secret);
  save_sessions({session("s1", "/p")});
  // Written to the log before the value was known to be a secret.
  nolm::testing::write_file(
      home() / "sessions" / "s1.jsonl",
      json::dump(json::to_json(event_of("s1", user_message("use " + secret)))) + "\n" +
          json::dump(json::to_json(event_of("s1", assistant_text("got " + secret)))) + "\n");
  store::forget_index_cache_for_tests();
  // The secret also sits inside the ask's input, which the card turns into a string. Masking has
  // to reach that text as well as the log.
  set_asks({permission_ask("s1", "r1", {{"input", {{"command", "export KEY=" + secret}}}})});
  auto report = call("read_session", {{"session_id", "s1"}});
  ASSERT_TRUE(report) << report.error();
  std::string text = json::dump(*report);
  // The search goes over the whole answer, so a field that is not checked by name below cannot
  // carry the secret unnoticed.
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ((*report)["last_prompt"], "use " + std::string(store::kSecretMask));
  EXPECT_EQ((*report)["reply"], "got " + std::string(store::kSecretMask));
  EXPECT_NE((*report)["open_cards"][0]["input"].get<std::string>().find(store::kSecretMask),
            std::string::npos);
  // An error repeats what the caller sent, so error texts have to be masked as well as reports.
  EXPECT_EQ(call("read_session", {{"session_id", secret}}),
            std::unexpected("no session " + std::string(store::kSecretMask) + " on this machine"));
}

}  // namespace
}  // namespace nolm::mcp::tools::testing
