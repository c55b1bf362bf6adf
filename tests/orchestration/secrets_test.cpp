// Secrets end to end in one process: an agent's requests through the
// command-line socket, the cards they leave in the session, in
// "pending.json" and in memory; the user's commands and answers through the
// dispatcher; the task machine's side of a hand-over from another machine;
// the relay of a task's ask into its parent session; and a delete meeting a
// request and an answer of the same session.

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "engine/stop_delete.h"
#include "live_sessions_support.h"
#include "orchestration/bindings.h"
#include "orchestration/secret_handover.h"
#include "orchestration/secret_relay.h"
#include "request_server_support.h"
#include "secret_requests/secret_requests.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_start.h"
#include "secrets/secret_texts.h"
#include "store/credentials.h"
#include "store/durable_write.h"
#include "store/secret_masking.h"
#include "store/session_log.h"
#include "support/dispatch_call.h"
#include "support/quiet_listener.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Read and write for the owner alone. Tests mask a file's mode with perms::all before comparing,
// which drops anything beyond the permission bits.
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
// The start of the refusal for a bad name. It ends in "not " so that each test can append the
// offending name in quotes, as in: not "1BAD".
const std::string kNameRule =
    "name the secret like an environment variable, such as GITHUB_TOKEN: letters, digits and _, "
    "not ";

// Joins the two sides of a secret in one process: request and server_ speak for the agent, call
// speaks for the user through the dispatcher. The pending cards, the values to mask and the bound
// command bodies outlive a test object, so they are cleared before and after; otherwise a card or
// a masked value of one test would show up in the next.
class SecretsTest : public LiveSessionsTest {
 protected:
  SecretsTest() {
    secrets::forget_pending_secrets_for_tests();
    store::forget_secret_values_for_tests();
    bind_orchestration();
  }
  ~SecretsTest() override {
    secrets::forget_pending_secrets_for_tests();
    store::forget_secret_values_for_tests();
    dispatch::unbind_bodies_for_tests();
  }

  json request(const std::string& session, const std::string& name,
               const std::string& reason = "to deploy") {
    return server_.ask("request_secret",
                       {{"sessionId", session}, {"name", name}, {"reason", reason}});
  }
  dispatch::Answer call(const std::string& command, const json& args) {
    return nolm::testing::dispatch_json(command, args, sink());
  }
  // The assertions end only this helper when they fail. The test goes on, already marked as
  // failed.
  void save(const std::string& name, const std::string& value, bool always = false) {
    ASSERT_TRUE(call("save_secret", {{"name", name}, {"value", value}}).ok);
    if (always) {
      ASSERT_TRUE(call("set_secret_always", {{"name", name}, {"on", true}}).ok);
    }
  }
  // Copies the payloads of one type out of a session's log in the log's order, so back() is the
  // newest. The copies matter because logged returns a fresh list that is gone after the loop.
  template <class P>
  std::vector<P> logged_of(const std::string& id) {
    std::vector<P> out;
    for (const auto& e : logged(id)) {
      if (const auto* p = std::get_if<P>(&e.payload)) out.push_back(*p);
    }
    return out;
  }
  // Reads the list from disk, not from memory, so that a test can hold it against
  // pending_secrets_snapshot. A file that does not read as a list of events throws and fails the
  // test.
  std::vector<records::AgentEvent> pending_file() {
    auto read = json::parse(read_file(home() / "secrets" / "pending.json"));
    return nolm::json::from_str<std::vector<records::AgentEvent>>(read.dump()).value();
  }
  // An answer's text is itself JSON, so a message keeps its quotes here and the expected strings
  // carry them too.
  std::string answer_text(const dispatch::Answer& a) { return json::parse(a.text).dump(); }
  size_t changed_events() { return emitted("secrets_changed").size(); }
  // Replaces the whole file. A session listed as owed is a task whose bot lives on another
  // machine, and requests from it or from sessions below it are marked "bot" in place of being
  // served from this machine's saved secrets.
  void owe_reports(std::vector<std::string> owed) {
    write_file(home() / "parent-reports.json",
               json{{"owed", owed}, {"pending", json::array()}}.dump());
  }

  RequestServer server_{home(), sink(), "nolm.sock"};
};

TEST_F(SecretsTest, RequestChecksComeInOrderAndChangeNothing) {
  add_session("s1");
  struct Case {
    json request;
    std::string message;
  };
  // No case names a session that exists, which makes the order of the checks visible: name,
  // reason, link, then session. The first case has an empty reason too, yet hears about its name,
  // and the fourth has a bad link but hears about its reason. A blank link counts as none, so the
  // last case gets as far as the missing session. Names are trimmed before they are judged and
  // quoted.
  const Case cases[] = {
      {{{"sessionId", "nobody"}, {"name", "1BAD"}, {"reason", ""}}, kNameRule + "\"1BAD\""},
      {{{"sessionId", "nobody"}, {"name", " MY-KEY "}, {"reason", "x"}}, kNameRule + "\"MY-KEY\""},
      {{{"sessionId", "nobody"}, {"name", std::string(65, 'K')}, {"reason", "x"}},
       kNameRule + "\"" + std::string(65, 'K') + "\""},
      {{{"sessionId", "nobody"}, {"name", "KEY"}, {"reason", "   "}, {"url", "ftp://x"}},
       "say why with --reason: the user reads it before pasting anything"},
      {{{"sessionId", "nobody"}, {"name", "KEY"}, {"reason", "x"}, {"url", "ftp://x"}},
       "--url takes an http or https link"},
      {{{"sessionId", "nobody"}, {"name", "KEY"}, {"reason", "x"}, {"url", "keys.example"}},
       "--url takes an http or https link"},
      {{{"sessionId", "nobody"}, {"name", "KEY"}, {"reason", "x"}, {"url", "  "}},
       "no session nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(server_.ask("request_secret", c.request),
              json({{"status", "error"}, {"message", c.message}}));
  }
  // A refusal happens before anything is stored, so even the file has not been created.
  EXPECT_FALSE(fs::exists(home() / "secrets" / "pending.json"));
  EXPECT_TRUE(logged_of<records::SecretRequested>("s1").empty());
}

TEST_F(SecretsTest, ACardGoesIntoTheLogThePendingFileAndMemoryAndAnotherReplacesIt) {
  add_session("s1");
  add_session("s2");
  save("GITHUB_TOKEN", "ghp-saved-value-1");
  // Each field is trimmed, and the blank label becomes no label at all. The name asked for is
  // close to the saved GITHUB_TOKEN but not equal to it, so the card proposes that one as the
  // closest while "saved" stays false.
  auto first = server_.ask("request_secret", {{"sessionId", "s1"},
                                              {"name", "  GITHUB_API_TOKEN "},
                                              {"label", "  "},
                                              {"reason", " to push "},
                                              {"url", " https://github.example/tokens "}});
  EXPECT_EQ(first["status"], "secret_requested");
  EXPECT_EQ(first["name"], "GITHUB_API_TOKEN");
  EXPECT_EQ(first["replaced"], false);
  EXPECT_FALSE(first.contains("path"));
  EXPECT_FALSE(first.contains("bot"));
  const std::string first_id = first["request_id"];
  EXPECT_EQ(first_id.size(), 36u);

  auto cards = logged_of<records::SecretRequested>("s1");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], (records::SecretRequested{.request_id = first_id,
                                                .name = "GITHUB_API_TOKEN",
                                                .label = std::nullopt,
                                                .reason = "to push",
                                                .url = "https://github.example/tokens",
                                                .saved = false,
                                                .saved_names = {"GITHUB_TOKEN"},
                                                .closest = "GITHUB_TOKEN"}));
  EXPECT_EQ(fs::status(home() / "secrets" / "pending.json").permissions() & fs::perms::all,
            kPrivateFile);
  auto on_disk = pending_file();
  ASSERT_EQ(on_disk.size(), 1u);
  // The file and the list in memory must hold the same cards in the same order.
  EXPECT_EQ(on_disk, secrets::pending_secrets_snapshot());
  EXPECT_EQ(on_disk[0].session_id, "s1");
  EXPECT_EQ(on_disk[0], logged("s1").back()) << "the card as recorded";

  // Another name, and the same name in another session, leave it open.
  ASSERT_EQ(request("s1", "OTHER")["replaced"], false);
  ASSERT_EQ(request("s2", "GITHUB_API_TOKEN")["replaced"], false);
  // Asking again for the same name in the same session closes the first card as replaced and opens
  // another under a new id. An answer still on its way to the old id then cannot land on the new
  // card.
  auto second = request("s1", "GITHUB_API_TOKEN");
  EXPECT_EQ(second["replaced"], true);
  EXPECT_NE(second["request_id"], first_id);
  auto closed = logged_of<records::SecretAnswered>("s1");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0],
            secrets::secret_answered_payload(first_id, "GITHUB_API_TOKEN",
                                             records::SecretOutcome::Replaced, std::nullopt));
  std::vector<std::pair<std::string, std::string>> open;
  for (const auto& card : pending_file())
    open.emplace_back(card.session_id, std::get<records::SecretRequested>(card.payload).name);
  // The new card goes to the end and not into the old one's place, so the s2 card now comes before
  // it.
  EXPECT_EQ(open, (std::vector<std::pair<std::string, std::string>>{
                      {"s1", "OTHER"}, {"s2", "GITHUB_API_TOKEN"}, {"s1", "GITHUB_API_TOKEN"}}));
}

TEST_F(SecretsTest, CancelWithdrawsOnlyTheCallersOwnCard) {
  add_session("s1");
  add_session("s2");
  // Having nothing to withdraw is no error: the answer says so with "withdrawn" false, gives the
  // name trimmed, and leaves no file behind.
  auto none = server_.ask("cancel_secret", {{"sessionId", "s1"}, {"name", " KEY "}});
  EXPECT_EQ(none, json({{"status", "secret_cancelled"}, {"name", "KEY"}, {"withdrawn", false}}));
  EXPECT_FALSE(fs::exists(home() / "secrets" / "pending.json"));

  const std::string id1 = request("s1", "KEY")["request_id"];
  // The same name in another session, which the cancel from s1 must not touch.
  request("s2", "KEY");
  auto withdrawn = server_.ask("cancel_secret", {{"sessionId", "s1"}, {"name", "KEY"}});
  EXPECT_EQ(withdrawn["withdrawn"], true);
  ASSERT_EQ(logged_of<records::SecretAnswered>("s1").size(), 1u);
  EXPECT_EQ(logged_of<records::SecretAnswered>("s1")[0].outcome, records::SecretOutcome::Withdrawn);
  EXPECT_EQ(logged_of<records::SecretAnswered>("s1")[0].request_id, id1);
  ASSERT_EQ(pending_file().size(), 1u);
  EXPECT_EQ(pending_file()[0].session_id, "s2");

  // A card relayed from another machine is never withdrawn here.
  auto relayed = records::new_agent_event(
      "s1", records::HarnessKind::Kind::ClaudeCode, 9, std::nullopt, std::nullopt,
      records::SecretRequested{.request_id = "relayed",
                               .name = "KEY",
                               .reason = "x",
                               .task = records::SecretTask{"t", "T", "B", "m-b", "r-b"}});
  auto cards = pending_file();
  // save_pending writes the list it is given as the whole list, so the s2 card has to be read
  // first and passed along with the new one.
  cards.push_back(relayed);
  ASSERT_TRUE(run(secrets::save_pending(cards)));
  EXPECT_EQ(server_.ask("cancel_secret", {{"sessionId", "s1"}, {"name", "KEY"}})["withdrawn"],
            false);
  EXPECT_EQ(pending_file().size(), 2u);
}

TEST_F(SecretsTest, ASavedNameAgentsMayUseIsHandedOverWithoutACard) {
  add_session("s1");
  save("GH_TOKEN", "ghp-value-123456", true);
  save("NPM_TOKEN", "npm-value-123456");
  // A name marked always is answered at once with the path of its saved file. No card exists to
  // refer to, so the request id in the answer is empty, while the log entry gets an id of its own.
  auto used = request("s1", "GH_TOKEN");
  EXPECT_EQ(used, json({{"status", "secret_requested"},
                        {"request_id", ""},
                        {"name", "GH_TOKEN"},
                        {"replaced", false},
                        {"path", (home() / "secrets" / "saved" / "GH_TOKEN").string()}}));
  auto answered = logged_of<records::SecretAnswered>("s1");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].outcome, records::SecretOutcome::Used);
  // The log shows that no click was involved: the value was kept, always allowed, and answered
  // automatically.
  EXPECT_TRUE(answered[0].kept && answered[0].always && answered[0].auto_answered);
  EXPECT_FALSE(answered[0].from);
  EXPECT_EQ(answered[0].request_id.size(), 36u);

  // Through an alias: the target's file, "from" naming it.
  write_file(home() / "secrets" / "aliases.json", R"({"GITHUB_TOKEN":"GH_TOKEN"})");
  auto aliased = request("s1", "GITHUB_TOKEN");
  EXPECT_EQ(aliased["path"], (home() / "secrets" / "saved" / "GH_TOKEN").string());
  EXPECT_EQ(logged_of<records::SecretAnswered>("s1").back().from, "GH_TOKEN");

  // Saved but handed over each time: a card proposing it.
  request("s1", "NPM_TOKEN");
  // The name itself is saved, so the card sets "saved" and names it as its own closest. The list
  // of saved names holds both secrets, whether or not agents may use them freely.
  auto card = logged_of<records::SecretRequested>("s1").back();
  EXPECT_TRUE(card.saved);
  EXPECT_EQ(card.closest, "NPM_TOKEN");
  EXPECT_EQ(card.saved_names, (std::vector<std::string>{"GH_TOKEN", "NPM_TOKEN"}));
  // An alias of a saved name that is not always: the target proposed, not saved.
  write_file(home() / "secrets" / "aliases.json", R"({"NPM":"NPM_TOKEN"})");
  request("s1", "NPM");
  card = logged_of<records::SecretRequested>("s1").back();
  // "saved" speaks of the very name that was asked for. NPM has only an alias, so it stays false
  // and the alias target appears as the closest.
  EXPECT_FALSE(card.saved);
  EXPECT_EQ(card.closest, "NPM_TOKEN");
  EXPECT_TRUE(fs::exists(home() / "secrets" / "pending.json"));
}

// Looks up a path without opening a card. A name the user hands over each time and a name that is
// not saved get different messages, and both point the agent to a request.
TEST_F(SecretsTest, SecretPathAnswersOnlyForNamesAgentsMayUse) {
  save("GH_TOKEN", "ghp-value-123456", true);
  save("NPM_TOKEN", "npm-value-123456");
  EXPECT_EQ(server_.ask("secret_path", {{"name", "GH_TOKEN"}}),
            json({{"status", "secret_path"},
                  {"name", "GH_TOKEN"},
                  {"path", (home() / "secrets" / "saved" / "GH_TOKEN").string()}}));
  EXPECT_EQ(server_.ask("secret_path", {{"name", "NPM_TOKEN"}})["message"],
            "NPM_TOKEN is saved here, but the user hands it over each time. Ask with `nolm "
            "secret request NPM_TOKEN --reason \"…\"`: they give it in one click.");
  EXPECT_EQ(server_.ask("secret_path", {{"name", "NOPE"}})["message"],
            "no secret saved here as NOPE. Ask the user for it with `nolm secret request NOPE "
            "--reason \"…\"`, never in chat.");
  // The name is taken as it stands here: the leading blank makes it invalid, where request_secret
  // would trim it.
  EXPECT_EQ(server_.ask("secret_path", {{"name", " GH_TOKEN"}})["message"],
            kNameRule + "\" GH_TOKEN\"");
  auto listed = server_.ask("list_secrets", json::object());
  EXPECT_EQ(listed["status"], "secrets");
  ASSERT_EQ(listed["secrets"].size(), 2u);
  EXPECT_EQ(listed["secrets"][0]["name"], "GH_TOKEN");
  EXPECT_EQ(listed["secrets"][0]["always"], true);
}

TEST_F(SecretsTest, ASessionBelowATaskOfAnotherMachineAsksTheBotsMachine) {
  // A chain of 17 sessions, the first owing reports: the 16th is still below it.
  add_session("c1");
  // Each session is the child of the one before. c16 is 15 steps below c1 and still finds it,
  // while c17 is 16 steps below and does not.
  for (int i = 2; i <= 17; ++i)
    add_session("c" + std::to_string(i), records::ApprovalPolicy::Auto,
                "c" + std::to_string(i - 1));
  owe_reports({"c1"});
  save("GH_TOKEN", "ghp-value-123456", true);
  // GH_TOKEN is saved here and marked always, yet it is not handed over: the value has to come
  // from the bot's machine. The card also leaves out this machine's saved names and its closest
  // match, since they say nothing about what the other machine holds.
  auto asked = request("c16", "GH_TOKEN");
  EXPECT_EQ(asked["bot"], true);
  EXPECT_FALSE(asked.contains("path"));
  auto card = logged_of<records::SecretRequested>("c16").back();
  EXPECT_TRUE(card.bot);
  EXPECT_TRUE(card.saved_names.empty());
  EXPECT_FALSE(card.closest);
  EXPECT_FALSE(card.saved);
  // The 17th is too far below.
  auto local = request("c17", "GH_TOKEN");
  EXPECT_FALSE(local.contains("bot"));
  // The empty id shows that c17 was served from this machine's saved file, as any local session
  // would be.
  EXPECT_EQ(local["request_id"], "");

  // The task machine reports the card as an ask of its task.
  auto asks = run(report_secret_asks({"c1"}));
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].session_id, "c16");
  EXPECT_EQ(asks[0].child, "c1");
  EXPECT_EQ(asks[0].title, "session c16");
  EXPECT_EQ(asks[0].request_id, asked["request_id"]);
  EXPECT_TRUE(run(report_secret_asks({"other"})).empty());
}

// Runs the user's commands in sequence against one store, so order matters: PADDED has to be saved
// before it can be marked always. The event is tied to success and not to a real change, so
// deleting a name that was never saved still emits one.
TEST_F(SecretsTest, TheFourCommandsAndTheirEdges) {
  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string answer;  // the answer's JSON text
    bool changed;        // secrets_changed emitted
  };
  // The longest value accepted. Length is measured after trimming: BIG arrives with a blank on
  // each side, 65,538 bytes, and passes, while BIGGER has 65,537 with nothing to trim and is
  // refused.
  const std::string big(65536, 'v');
  const Case cases[] = {
      {"save_secret", {{"name", " PADDED "}, {"value", "  padded-value  "}}, true, "null", true},
      {"save_secret",
       {{"name", "BLANK"}, {"value", " \n "}},
       false,
       "\"paste the value first\"",
       false},
      {"save_secret", {{"name", "BIG"}, {"value", " " + big + " "}}, true, "null", true},
      {"save_secret",
       {{"name", "BIGGER"}, {"value", big + "v"}},
       false,
       "\"that is longer than a secret should be\"",
       false},
      // Shorter than masking hides: refused, never saved unmasked.
      {"save_secret",
       {{"name", "SHORT"}, {"value", " 12345 "}},
       false,
       "\"that is too short to hide in agents' output: 6 characters at least\"",
       false},
      {"save_secret",
       {{"name", "BAD-NAME"}, {"value", "x"}},
       false,
       json(kNameRule + "\"BAD-NAME\"").dump(),
       false},
      {"delete_secret",
       {{"name", " PADDED "}},
       false,
       json(kNameRule + "\" PADDED \"").dump(),
       false},
      {"set_secret_always",
       {{"name", "NEVER_SAVED"}, {"on", true}},
       false,
       "\"NEVER_SAVED is not saved here\"",
       false},
      {"set_secret_always", {{"name", "NEVER_SAVED"}, {"on", false}}, true, "null", true},
      {"set_secret_always", {{"name", "PADDED"}, {"on", true}}, true, "null", true},
      {"delete_secret", {{"name", "NEVER_SAVED"}}, true, "null", true},
  };
  for (const auto& c : cases) {
    // Cut short because some of the arguments carry 64 KB values.
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
    const size_t before = changed_events();
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(changed_events(), before + (c.changed ? 1 : 0));
  }
  EXPECT_EQ(read_file(home() / "secrets" / "saved" / "PADDED"), "padded-value");
  EXPECT_EQ(read_file(home() / "secrets" / "saved" / "BIG"), big);
  EXPECT_EQ(read_file(home() / "secrets" / "always.json"), R"(["PADDED"])");
  auto listed = call("list_secrets", json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(json::parse(listed.text).size(), 2u);

  // A delete takes the aliases to the name, and the always flag, along.
  write_file(home() / "secrets" / "aliases.json", R"({"GH":"PADDED","PADDED":"OTHER"})");
  ASSERT_TRUE(call("delete_secret", {{"name", "PADDED"}}).ok);
  EXPECT_EQ(read_file(home() / "secrets" / "aliases.json"), R"({"PADDED":"OTHER"})");
  EXPECT_EQ(read_file(home() / "secrets" / "always.json"), "[]");
  EXPECT_FALSE(fs::exists(home() / "secrets" / "saved" / "PADDED"));
  // Still masked until the program ends.
  EXPECT_TRUE(store::mask_secret_values("padded-value").changed);
}

class SecretAnswers : public SecretsTest {
 protected:
  // A session with a running fake agent and one open card for `name`.
  std::string card(const std::string& session, const std::string& name) {
    // Reuses a session that exists, so one test can open several cards in it, and makes it again
    // after a delete.
    if (!run(store::find_session(session)).value()) new_session(session);
    auto asked = request(session, name);
    EXPECT_EQ(asked["status"], "secret_requested") << asked.dump();
    // Empty when the secret was handed over without a card. Callers that go on to answer need a
    // name that is not marked always.
    return asked.value("request_id", "");
  }
  dispatch::Answer answer(json args) { return call("answer_secret_request", args); }
  // The newest text posted into the session once there are `count` (a
  // message sent while a turn runs is logged when it starts).
  std::string posted(const std::string& session, size_t count) {
    // Delivery into the session happens in the background, so this waits and does not read just
    // once. `count` is a total from the session's start, counted from 1. If the text never comes
    // the result is empty, so the caller's comparison fails without an index out of range.
    EXPECT_TRUE(eventually([&] { return user_texts(session).size() >= count; }));
    auto texts = user_texts(session);
    return texts.size() >= count ? texts[count - 1] : "";
  }
  std::string once_dir() const { return (home() / "secrets" / "once").string(); }
};

TEST_F(SecretAnswers, EachKindOfAnswerReachesTheAgentAsAFileOrARefusal) {
  // Pasted once, with blanks around it.
  const std::string once = card("s1", "API_KEY");
  // The session already holds text from its start. The counter begins there and goes up by one for
  // each answer that posts a message.
  size_t texts = user_texts("s1").size();
  const size_t changed = changed_events();
  ASSERT_TRUE(answer({{"sessionId", "s1"},
                      {"requestId", once},
                      {"value", "  sk-pasted-value-1  "},
                      {"keep", false}})
                  .ok);
  auto given = posted("s1", ++texts);
  const std::string prefix = "Its value is in the file " + once_dir() + "/API_KEY-";
  auto at = given.find(prefix);
  ASSERT_NE(at, std::string::npos) << given;
  // Cuts the path out of the sentence. 25 is the length of "Its value is in the file ", 9 that of
  // "/API_KEY-", and 32 that of the random part at the end, which the next check requires to be
  // lowercase hex digits.
  const std::string path = given.substr(at + 25, once_dir().size() + 9 + 32);
  EXPECT_EQ(path.substr(path.size() - 32).find_first_not_of("0123456789abcdef"), std::string::npos)
      << path;
  EXPECT_EQ(read_file(path), "sk-pasted-value-1");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kPrivateFile);
  // The agent is told where the file is; the value itself must not enter the conversation.
  EXPECT_EQ(given.find("sk-pasted-value-1"), std::string::npos);
  EXPECT_NE(given.find("It is one-time"), std::string::npos);
  auto closed = logged_of<records::SecretAnswered>("s1").back();
  EXPECT_EQ(closed.outcome, records::SecretOutcome::Saved);
  EXPECT_FALSE(closed.kept || closed.always);
  // A one-time value does not join the saved secrets, so their list has not changed and no event
  // is due.
  EXPECT_EQ(changed_events(), changed);
  EXPECT_TRUE(secrets::pending_secrets_snapshot().empty());
  // Answering it again writes nothing.
  EXPECT_EQ(answer_text(answer(
                {{"sessionId", "s1"}, {"requestId", once}, {"value", "x"}, {"keep", false}})),
            "\"this card is already closed\"");

  // Always without keep keeps the value and frees it.
  const std::string always = card("s1", "API_KEY");
  // "always" wins over "keep" false: a value cannot be handed over later unless it is stored.
  ASSERT_TRUE(answer({{"sessionId", "s1"},
                      {"requestId", always},
                      {"value", "sk-kept-value-22"},
                      {"keep", false},
                      {"always", true}})
                  .ok);
  EXPECT_EQ(read_file(home() / "secrets" / "saved" / "API_KEY"), "sk-kept-value-22");
  EXPECT_EQ(read_file(home() / "secrets" / "always.json"), R"(["API_KEY"])");
  closed = logged_of<records::SecretAnswered>("s1").back();
  EXPECT_TRUE(closed.kept && closed.always);
  EXPECT_EQ(changed_events(), changed + 1);
  // …so the next request is handed over at once.
  EXPECT_EQ(request("s1", "API_KEY")["path"], (home() / "secrets" / "saved" / "API_KEY").string());

  // A saved one under another name: the alias recorded, the other's file named.
  const std::string other = card("s1", "OPENAI");
  // With "useSaved" the value that came along is ignored. "from" names the saved secret to use,
  // and the choice is remembered as an alias so that OPENAI leads to API_KEY from now on.
  ASSERT_TRUE(answer({{"sessionId", "s1"},
                      {"requestId", other},
                      {"value", "ignored-value-9"},
                      {"keep", false},
                      {"useSaved", true},
                      {"from", "API_KEY"}})
                  .ok);
  EXPECT_EQ(read_file(home() / "secrets" / "aliases.json"), R"({"OPENAI":"API_KEY"})");
  closed = logged_of<records::SecretAnswered>("s1").back();
  EXPECT_EQ(closed.outcome, records::SecretOutcome::Used);
  EXPECT_EQ(closed.from, "API_KEY");
  ++texts;  // the kept one
  EXPECT_NE(
      posted("s1", ++texts)
          .find("The user gave you OPENAI through Nolm's secret card. Its value is in the file " +
                (home() / "secrets" / "saved" / "API_KEY").string()),
      std::string::npos);
  EXPECT_FALSE(store::mask_secret_values("ignored-value-9").changed) << "never used";

  // A decline.
  const std::string declined = card("s1", "OPENAI_2");
  // Neither a value nor "useSaved" means the user declined.
  ASSERT_TRUE(answer({{"sessionId", "s1"}, {"requestId", declined}, {"keep", false}}).ok);
  EXPECT_EQ(posted("s1", ++texts), secrets::secret_declined_text("OPENAI_2"));
  EXPECT_EQ(logged_of<records::SecretAnswered>("s1").back().outcome,
            records::SecretOutcome::Declined);

  // No log line or event holds a value.
  for (const auto& line : emitted_lines()) {
    EXPECT_EQ(line.find("sk-pasted-value-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-kept-value-22"), std::string::npos) << line;
  }
}

TEST_F(SecretAnswers, EveryRefusalLeavesTheCardOpen) {
  // One open card serves all the cases in the table. Each refusal must leave it answerable, which
  // the accepted answer after the loop confirms.
  const std::string id = card("s1", "KEY");
  save("SAVED_ONE", "saved-value-77");
  struct Case {
    json args;
    std::string message;
  };
  const std::string ok_size(65536, 'x');
  // The order shows here as well. A bad "from" is refused even without "useSaved", and a card is
  // found by session and request id together, before its value is looked at: the s2 case has an
  // empty value but hears that the card is closed. "useSaved" without "from" means the card's own
  // name, KEY, and the saved SAVED_ONE is not offered in its place.
  const Case cases[] = {
      {{{"requestId", id}, {"keep", false}},
       "invalid arguments to answer_secret_request: missing field `sessionId`"},
      {{{"sessionId", "s1"}, {"keep", false}},
       "invalid arguments to answer_secret_request: missing field `requestId`"},
      {{{"sessionId", "s1"}, {"requestId", id}},
       "invalid arguments to answer_secret_request: missing field `keep`"},
      {{{"sessionId", "s1"}, {"requestId", id}, {"keep", false}, {"from", "BAD-ONE"}},
       kNameRule + "\"BAD-ONE\""},
      {{{"sessionId", "s2"}, {"requestId", id}, {"keep", false}, {"value", ""}},
       "this card is already closed"},
      {{{"sessionId", "s1"}, {"requestId", "r-none"}, {"keep", false}},
       "this card is already closed"},
      {{{"sessionId", "s1"}, {"requestId", id}, {"keep", false}, {"value", "  \t "}},
       "paste the value first"},
      {{{"sessionId", "s1"}, {"requestId", id}, {"keep", false}, {"value", ok_size + "x"}},
       "that is longer than a secret should be"},
      {{{"sessionId", "s1"}, {"requestId", id}, {"keep", false}, {"value", " abcde "}},
       "that is too short to hide in agents' output: 6 characters at least"},
      {{{"sessionId", "s1"}, {"requestId", id}, {"keep", false}, {"useSaved", true}},
       "KEY is no longer saved here; paste it instead"},
      {{{"sessionId", "s1"},
        {"requestId", id},
        {"keep", false},
        {"useSaved", true},
        {"from", "GONE"}},
       "GONE is no longer saved here; paste it instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 120));
    auto a = answer(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.text), c.message);
    EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 1u);
  }
  EXPECT_TRUE(logged_of<records::SecretAnswered>("s1").empty());
  // 65,536 bytes are taken.
  EXPECT_TRUE(
      answer({{"sessionId", "s1"}, {"requestId", id}, {"keep", true}, {"value", ok_size}}).ok);
  EXPECT_EQ(read_file(home() / "secrets" / "saved" / "KEY"), ok_size);

  // A session that is gone, and a settled chat.
  const std::string gone = card("s2", "KEY");
  // Takes s2 out of the index behind the card's back, so the card is still open while its session
  // no longer exists.
  store::IndexEditor drop = [](store::SessionList& list) {
    std::erase_if(list, [](const auto& e) { return e.session_id == "s2"; });
    return store::IndexChange::Save;
  };
  ASSERT_TRUE(run(store::change_index(std::move(drop))));
  EXPECT_EQ(answer_text(answer({{"sessionId", "s2"}, {"requestId", gone}, {"keep", false}})),
            "\"no such session\"");
  const std::string settled = card("s3", "KEY");
  change_entry("s3", [](records::SessionIndexItem& e) { e.archived = true; });
  EXPECT_EQ(answer_text(answer({{"sessionId", "s3"}, {"requestId", settled}, {"keep", false}})),
            "\"this chat is settled, so nobody is waiting on it\"");
  // The refusal for a settled chat also closes the card, so a second try gets a different answer.
  EXPECT_EQ(answer_text(answer({{"sessionId", "s3"}, {"requestId", settled}, {"keep", false}})),
            "\"this card is already closed\"");
}

// The secrets lock comes before a session's slot: a delete that meets a
// request and an answer of the same session ends with them, leaving no card.
TEST_F(SecretAnswers, ADeleteMeetingARequestAndAnAnswerEndsWithThem) {
  // Which of the three comes first is up to the scheduler, so the meeting is tried more than once.
  // card makes the session again at the start of each round, after the previous delete.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = card("gone", "KEY");
    auto& rt = runtime::Runtime::global();
    // The three are started one after another without waiting in between, so they can overlap on
    // the runtime's threads and compete for the secrets lock and the session's slot.
    auto answered = boost::asio::co_spawn(
        rt.executor(),
        deliver_secret(AnswerSecretRequestArgs{"gone", id, "value-of-the-key", false}, sink()),
        boost::asio::use_future);
    auto requested = boost::asio::co_spawn(
        rt.executor(),
        secrets::request_secret(protocol::RequestSecret{"gone", "OTHER", {}, "why", {}}, sink()),
        boost::asio::use_future);
    auto deleted = boost::asio::co_spawn(
        rt.executor(), engine::delete_session("gone", false, sink()), boost::asio::use_future);
    // A limited wait turns a deadlock between the two locks into a failed assertion; a plain get()
    // would hang the test run.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(requested.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Only the delete has to succeed. The answer and the request may each win or lose the race, so
    // their results are not judged; what counts is that neither leaves a card in memory or in the
    // file.
    EXPECT_TRUE(deleted.get());
    for (const auto& c : secrets::pending_secrets_snapshot()) EXPECT_NE(c.session_id, "gone");
    for (const auto& c : pending_file()) EXPECT_NE(c.session_id, "gone");
  }
}

// The cards the session's page shows: asked in its log and not answered.
std::vector<std::string> shown_cards(const std::vector<records::AgentEvent>& log) {
  // One pass in log order is enough, since a card is logged before its answer. With a and b asked
  // and then a answered, only b is left.
  std::vector<std::string> open;
  for (const auto& event : log) {
    if (const auto* asked = std::get_if<records::SecretRequested>(&event.payload))
      open.push_back(asked->request_id);
    if (const auto* answered = std::get_if<records::SecretAnswered>(&event.payload))
      std::erase(open, answered->request_id);
  }
  return open;
}

// The list is saved before the session shows the card: a list that cannot
// be written (the server ending there is the same moment) leaves no card on
// the page that every answer would refuse as closed.
TEST_F(SecretAnswers, NoCardIsShownThatTheListDoesNotHold) {
  new_session("s1");
  // Makes replacing a file below "secrets" fail as if the disk were full, so the pending list
  // cannot be saved. The setting is undone right after the request, because the card opened below
  // needs a working save.
  store::fail_replaces_in_for_tests(home() / "secrets", ENOSPC);
  auto refused = request("s1", "KEY");
  store::fail_replaces_in_for_tests({}, 0);
  EXPECT_EQ(refused["status"], "error") << refused.dump();
  EXPECT_TRUE(shown_cards(logged("s1")).empty()) << "a card the list does not hold";
  EXPECT_TRUE(secrets::pending_secrets_snapshot().empty());

  // The same name works once the disk does, so the failed attempt left nothing that would block it
  // or count as a card to replace.
  const std::string id = card("s1", "KEY");
  for (const auto& shown : shown_cards(logged("s1"))) {
    EXPECT_EQ(shown, id);
    EXPECT_TRUE(answer({{"sessionId", "s1"}, {"requestId", shown}, {"keep", false}}).ok);
  }
  EXPECT_TRUE(shown_cards(logged("s1")).empty());
}

// What a server ended between the list's save and the session's record
// leaves: the next start keeps only the cards their session shows open.
TEST_F(SecretAnswers, TheStartKeepsOnlyTheCardsTheirSessionShowsOpen) {
  new_session("s1");
  const std::string open = card("s1", "OPEN");
  const std::string answered = card("s1", "ANSWERED");
  // Ended after recording the answer, before the list's save.
  ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
      "s1", records::HarnessKind::Kind::ClaudeCode, 1000, std::nullopt, std::nullopt,
      secrets::secret_answered_payload(answered, "ANSWERED", records::SecretOutcome::Declined,
                                       std::nullopt)))));
  auto cards = pending_file();
  // Builds a card that exists in the list only: nothing is appended to any session's log.
  auto unrecorded = [](const std::string& session, const std::string& request_id) {
    return records::new_agent_event(
        session, records::HarnessKind::Kind::ClaudeCode, 0, std::nullopt, std::nullopt,
        records::SecretRequested{.request_id = request_id, .name = "LOST", .reason = "x"});
  };
  // Ended after the list's save, before the record; and a card of a session
  // whose log is gone.
  cards.push_back(unrecorded("s1", secrets::new_secret_request_id()));
  cards.push_back(unrecorded("gone", secrets::new_secret_request_id()));
  // Four cards are now on the list: one open, one already answered, one its session never
  // recorded, and one of a session that does not exist. Only the first may survive.
  ASSERT_TRUE(run(secrets::save_pending(cards)));

  run(secrets::close_unrecorded_cards());
  auto kept = pending_file();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<records::SecretRequested>(kept[0].payload).request_id, open);
  // The cleanup has to bring memory and file into line together, since answers and later saves
  // rely on both.
  EXPECT_EQ(kept, secrets::pending_secrets_snapshot());
  EXPECT_EQ(shown_cards(logged("s1")), std::vector<std::string>{open});
  EXPECT_TRUE(answer({{"sessionId", "s1"}, {"requestId", open}, {"keep", false}}).ok);

  // A list that does not read is left as it is.
  write_file(home() / "secrets" / "pending.json", "[{");
  // An unreadable list might still hold cards that are open, so it is kept byte for byte and not
  // replaced by an empty one.
  run(secrets::close_unrecorded_cards());
  EXPECT_EQ(read_file(home() / "secrets" / "pending.json"), "[{");
}

TEST_F(SecretAnswers, TheTaskMachineTakesADeliveryForItsCardOnly) {
  // Makes "task" a task of another machine, so its request below gets a card with "bot" set, the
  // kind secret_deliver accepts.
  owe_reports({"task"});
  new_session("task");
  const std::string id = request("task", "DEPLOY_KEY")["request_id"];
  ASSERT_FALSE(id.empty());
  auto deliver = [&](json args) { return call("secret_deliver", args); };
  // Unknown ids and cards without "bot" change nothing.
  const std::string local = card("here", "DEPLOY_KEY");
  // Both are answered with success and null, although nothing was delivered. The sender sees no
  // failure, and the two cards stay open.
  for (const json& args : {json{{"sessionId", "task"}, {"requestId", "nope"}, {"value", "v"}},
                           json{{"sessionId", "here"}, {"requestId", local}, {"value", "v"}}}) {
    auto a = deliver(args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 2u);
  }
  // A blank value is an error and not a refusal by the user; the card stays open, as the delivery
  // that follows shows.
  auto blank = deliver({{"sessionId", "task"}, {"requestId", id}, {"value", "   "}});
  EXPECT_EQ(answer_text(blank), "\"not a value this machine takes\"");
  ASSERT_TRUE(
      deliver({{"sessionId", "task"}, {"requestId", id}, {"value", " remote-value-5 "}}).ok);
  auto given = posted("task", 2);
  EXPECT_TRUE(given.starts_with("The user gave you DEPLOY_KEY from your bot's machine."));
  const std::string prefix = "Its value is in the file ";
  const std::string path =
      given.substr(given.find(prefix) + prefix.size(), once_dir().size() + 1 + 11 + 32);
  EXPECT_EQ(read_file(path), "remote-value-5");
  auto closed = logged_of<records::SecretAnswered>("task").back();
  EXPECT_EQ(closed.outcome, records::SecretOutcome::Saved);
  EXPECT_EQ(closed.request_id, id);
  EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 1u);
  // A repeated delivery is harmless; a refusal is declined.
  EXPECT_EQ(deliver({{"sessionId", "task"}, {"requestId", id}, {"value", "v"}}).text, "null");
  const std::string refused = request("task", "OTHER_KEY")["request_id"];
  // A null value is how the other machine says that the user declined.
  ASSERT_TRUE(deliver({{"sessionId", "task"}, {"requestId", refused}, {"value", nullptr}}).ok);
  // The third text: the repeated delivery above posted nothing, or the count would be off by one.
  EXPECT_EQ(posted("task", 3), secrets::secret_declined_text("OTHER_KEY"));
  EXPECT_EQ(logged_of<records::SecretAnswered>("task").back().outcome,
            records::SecretOutcome::Declined);
}

TEST(SafeWsUrls, OnlyLoopbackOrTls) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case cases[] = {
      {"wss://", true},
      {"wss://tasks.example:443/x", true},
      {"ws://", false},
      {"ws://127.0.0.1", true},
      {"ws://127.0.0.1:7317/path", true},
      {"ws://localhost:7317", true},
      {"ws://[::1]:7317/", true},
      {"ws://LOCALHOST:7317", false},
      {"ws://127.0.0.2:7317", false},
      {"ws://100.64.0.1:7317", false},
      {"ws://192.168.1.2", false},
      {"ws://127.0.0.1:1@other.example/", false},
      {"ws://127.0.0.1@127.0.0.2:7317", false},
      {"ws://user@localhost:7317", false},
      {"ws://127.0.0.1.example:7317", false},
      {"http://127.0.0.1", false},
      {"ws://::1", false},
      // The host ends at the authority's last ":" or its first "]"; the
      // authority at the first "/".
      {"ws://127.0.0.1:", true},
      {"ws://[::1]", true},
      {"ws://[::1]x", true},
      {"ws://127.0.0.1?x=1", false},
      {"ws://localhost?:1", false},
      {"ws://localhost:1:2", false},
      {"ws://[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_ws_url(c.url), c.safe) << c.url;
}

// Plays the bot's machine, which shows the asks of a task running on machine "B" as cards in the
// parent session and sends the answers back. The asks built here differ only in id and name, so
// tests can compare the task recorded on a card with fixed values. machine_at rewrites the whole
// machine list, so one address is known at a time.
class SecretRelay : public SecretAnswers {
 protected:
  // A machine "B" in "servers.json" at `url`, with a token.
  void machine_at(const std::string& url) {
    write_file(home() / "servers.json",
               json::array({{{"id", "m-b"}, {"name", "B"}, {"url", url}}}).dump());
    ASSERT_TRUE(run(store::store_credential(machines::server_key("m-b"), "token-b")));
  }
  remote::RemoteSecretAsk ask(const std::string& id, const std::string& name) {
    return remote::RemoteSecretAsk{.request_id = id,
                                   .session_id = "asking",
                                   .child = "task",
                                   .title = "the task",
                                   .name = name,
                                   .reason = "to deploy"};
  }
};

// Nothing travels in the clear: an address that is not loopback, or that
// hides another host behind "@", is refused before a byte is sent.
TEST_F(SecretRelay, APlainAddressOfAnotherHostGetsNoByte) {
  nolm::testing::QuietListener listener;
  // Without a real port the final check that nobody dialled would hold for no reason.
  ASSERT_NE(listener.port(), 0);
  const std::string port = listener.port_text();
  const records::SecretTask task{"asking", "the task", "B", "m-b", "r-1"};
  for (const std::string& url : {"ws://127.0.0.2:" + port, "ws://127.0.0.1:1@127.0.0.2:" + port}) {
    SCOPED_TRACE(url);
    machine_at(url);
    auto sent = run(deliver_to_task_machine(task, "value-in-flight"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "B is reached over unencrypted " + url +
                                ", so no secret goes there. Reach it over SSH or a wss:// "
                                "address.");
  }
  // Getting an error back is not enough: a connection made before the check would already have
  // reached the other side.
  EXPECT_FALSE(listener.dialled());

  write_file(home() / "servers.json", "[]");
  // Sending a refusal needs the machine as well. Its name comes from the task on the card, since
  // the list no longer has it.
  EXPECT_EQ(run(deliver_to_task_machine(task, std::nullopt)).error(),
            "B is no longer one of this machine's machines");
}

TEST_F(SecretRelay, AnAskBecomesOneCardOfItsTaskAndIsWithdrawnWhenGone) {
  new_session("parent");
  machine_at("ws://127.0.0.2:9");  // unreachable in the clear: every hand-over fails
  save("DEPLOY_KEY", "deploy-value-1");
  ASSERT_TRUE(run(relay_secret_ask(ask("r-1", "DEPLOY_API_KEY"), "m-b", "B", "parent", sink())));
  // The other machine reports an ask for as long as it is open, so the same one arrives again and
  // must not draw a second card.
  ASSERT_TRUE(run(relay_secret_ask(ask("r-1", "DEPLOY_API_KEY"), "m-b", "B", "parent", sink())));
  auto cards = secrets::pending_secrets_snapshot();
  ASSERT_EQ(cards.size(), 1u);
  const auto asked = std::get<records::SecretRequested>(cards[0].payload);
  EXPECT_EQ(cards[0].session_id, "parent");
  EXPECT_EQ(asked.task, (records::SecretTask{"asking", "the task", "B", "m-b", "r-1"}));
  EXPECT_EQ(asked.closest, "DEPLOY_KEY");
  EXPECT_FALSE(asked.saved);
  // The card gets an id of its own here. The other machine's id is kept in the task, where the
  // hand-over back can find it.
  EXPECT_NE(asked.request_id, "r-1");

  // A hyphenated name is refused and leaves nothing.
  auto refused = run(relay_secret_ask(ask("r-2", "BAD-NAME"), "m-b", "B", "parent", sink()));
  EXPECT_EQ(refused.error(), "refused an ask from B");
  EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 1u);

  // A name agents may use: the hand-over fails, so the card is drawn after all.
  ASSERT_TRUE(call("set_secret_always", {{"name", "DEPLOY_KEY"}, {"on", true}}).ok);
  ASSERT_TRUE(run(relay_secret_ask(ask("r-3", "DEPLOY_KEY"), "m-b", "B", "parent", sink())));
  EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 2u);

  // Answering a relayed card over that address leaves it open.
  auto answered = answer({{"sessionId", "parent"},
                          {"requestId", asked.request_id},
                          {"value", "pasted-value-3"},
                          {"keep", true}});
  EXPECT_NE(json::parse(answered.text).get<std::string>().find("is reached over unencrypted"),
            std::string::npos);
  EXPECT_EQ(secrets::pending_secrets_snapshot().size(), 2u);
  // "keep" was set, but the value is saved only once the hand-over has worked, so a failed attempt
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(home() / "secrets" / "saved" / "DEPLOY_API_KEY"));

  // The asks the machine still reports stay; the others close as withdrawn.
  run(withdraw_relayed_secret_cards("m-b", "B", {ask("r-3", "DEPLOY_KEY")}, sink()));
  cards = secrets::pending_secrets_snapshot();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(std::get<records::SecretRequested>(cards[0].payload).task->request_id, "r-3");
  auto closed = logged_of<records::SecretAnswered>("parent").back();
  EXPECT_EQ(closed.outcome, records::SecretOutcome::Withdrawn);
  EXPECT_EQ(closed.request_id, asked.request_id);
  // The closing entry carries the task along, so the log still tells which remote ask it ended.
  EXPECT_EQ(closed.task, asked.task);
  // True for a card of the given machine whose ask is not in the list passed in, which makes it
  // one to withdraw. Asks are matched by id, so r-3 counts as still reported even under the name
  // X, and a card of another machine is left alone.
  EXPECT_TRUE(is_open_remote_card(cards[0], "m-b", {}));
  EXPECT_FALSE(is_open_remote_card(cards[0], "m-b", {ask("r-3", "X")}));
  EXPECT_FALSE(is_open_remote_card(cards[0], "m-c", {}));
}

}  // namespace
}  // namespace nolm::orchestration
