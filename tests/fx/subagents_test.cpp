// A subagent's saved conversation read back from fx and told as agent events.

#include "harness/fx/subagents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_fx.h"
#include "json/codec.h"
#include "store/session_updates.h"
#include "support/git_repo.h"

namespace nolm::fx {
namespace {

using nlohmann::json;
using nolm::testing::run;
using records::AgentEvent;

// Each event as compact JSON without its id and time.
std::vector<json> shapes(const std::vector<AgentEvent>& events) {
  // Goes through the codec the events are stored with, so field names are checked as written out.
  // The id and time differ from run to run, so the id is checked for form and both are then
  // removed.
  std::vector<json> out;
  for (const auto& e : events) {
    json v = json::parse(nolm::json::to_string(e));
    EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
    // A UUID's version digit follows 8 digits, a dash, 4 digits and a dash, which puts it at index
    // 14.
    EXPECT_EQ(v["id"].get<std::string>()[14], '4') << "a version 4 id";
    v.erase("id");
    v.erase("ts");
    out.push_back(std::move(v));
  }
  return out;
}

// Drops the envelope that all events share, for tests that care only about what each event says.
std::vector<json> payloads(const json& history) {
  std::vector<json> out;
  for (auto& e : shapes(fx_history_events(history, "s"))) out.push_back(e["payload"]);
  return out;
}

// Builds a history of one turn with one step and one call. Without a result the tool_results key
// is left out entirely, not set to an empty array.
json step_with(json call, std::optional<json> result) {
  json step = {{"tool_calls", json::array({std::move(call)})}};
  if (result) step["tool_results"] = json::array({std::move(*result)});
  return {{"history", json::array({{{"execution", {{"tool_steps", json::array({step})}}}}})}};
}

TEST(FxSubagentHistory, ATurnInOrderNumberedFromZero) {
  // The results are listed in the opposite order to the calls, c2 before c1, so they can only be
  // matched by tool_call_id. The second turn holds nothing but blank texts.
  json history = json::parse(R"({"history":[
    {"user":{"text":"look"},
     "execution":{"tool_steps":[
       {"assistant":"reading","tool_calls":[
          {"id":"c1","tool":"read_file","arguments_json":"{\"path\":\"a.txt\"}"},
          {"id":"c2","tool":"grep_files"}],
        "tool_results":[{"tool_call_id":"c2","status":"success","preview":"p"},
                        {"tool_call_id":"c1","output":"text of a"}]}]},
     "assistant":"done"},
    {"user":{"text":""},"assistant":"  "}]})");
  auto events = shapes(fx_history_events(history, "parent"));
  // One user message, two assistant texts and a start and completion for each of the two calls
  // make 7; the blank second turn adds none.
  ASSERT_EQ(events.size(), 7u);
  // Sequence numbers start at zero without gaps, and the events carry the session id passed in,
  // here the parent's.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"], i);
    EXPECT_EQ(events[i]["sessionId"], "parent");
    EXPECT_EQ(events[i]["harness"], "fx");
    EXPECT_TRUE(events[i]["turnId"].is_null());
    EXPECT_TRUE(events[i]["subagent"].is_null());
  }
  std::vector<std::string> types;
  for (auto& e : events) types.push_back(e["payload"]["type"]);
  // Each completion follows its own start directly, whatever the order of the results.
  EXPECT_EQ(types, (std::vector<std::string>{"user_message", "assistant_text", "tool_call_started",
                                             "tool_call_completed", "tool_call_started",
                                             "tool_call_completed", "assistant_text"}));
  EXPECT_EQ(events[1]["payload"]["text"], "reading");
  EXPECT_EQ(events[2]["payload"]["toolType"], "file_read");
  EXPECT_EQ(events[2]["payload"]["input"], json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(events[3]["payload"]["result"]["text"], "text of a");
  EXPECT_EQ(events[3]["payload"]["result"]["isError"], false);
  EXPECT_EQ(events[4]["payload"]["toolType"], "search");
  // c2 came without arguments_json, which reads as an empty object and not as null.
  EXPECT_EQ(events[4]["payload"]["input"], json::object());
  // c2's result has no output, so its preview stands in as the text.
  EXPECT_EQ(events[5]["payload"]["result"]["text"], "p");

  // A document without a history array, or one that is not an object, gives no events and does not
  // fail.
  EXPECT_TRUE(payloads(json::parse(R"({"other":[]})")).empty());
  EXPECT_TRUE(payloads(json::parse(R"({"history":{"user":{}}})")).empty());
  EXPECT_TRUE(payloads(json::parse(R"([1,2])")).empty());
}

TEST(FxSubagentHistory, BlankTextsAndAnswerlessCallsGiveOnlyTheCall) {
  // Both the empty text and the one made only of spaces are skipped. A call whose result was never
  // saved stays a start without a completion.
  auto out = payloads(json::parse(R"({"history":[{"user":{"text":""},
      "execution":{"tool_steps":[{"assistant":"  ","tool_calls":[{"id":"r","tool":"read_file"}]}]}}]})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "tool_call_started");
  EXPECT_EQ(out[0]["toolType"], "file_read");
}

TEST(FxSubagentHistory, ToolsTheirInputsAndResults) {
  struct Case {
    const char* name;
    json call;
    std::optional<json> result;
    // Derived from the tool's name; a name without a mapping, such as an MCP tool's, or no name at
    // all gives "other".
    const char* tool_type;
    // For shell only the command is kept and cwd, action and the rest are dropped, while edit_file
    // keeps its cwd. Valid JSON that is not an object goes under _unparsed in compact form, so
    // "[1, 2]" becomes "[1,2]". Text that does not parse gives an empty object.
    json input;
    json result_fields;  // compared key by key; null: no completion
  };
  // Placed in a result as a string through dump(), because fx saves a shell's output as JSON text
  // inside JSON.
  const json shell_out = json::parse(R"({"output_delta":"ab\n","exit_code":0,"duration_ms":12})");
  // Only a shell's output is unpacked: output_delta becomes the text, or the raw output stays if
  // there is none. The exit code is cut to 32 bits, so 4294967297, which is 2^32 + 1, gives 1,
  // while 1.5 gives null. A duration of -1 also gives null. Status "denied" marks an error; a
  // missing status or the number 1 does not.
  const Case cases[] = {
      {"shell with its printed output",
       {{"id", "s"},
        {"tool", "shell"},
        {"arguments_json",
         R"({"command":"ls","cwd":"/x","action":"run","yield_time_ms":5,"profile":1})"}},
       json{{"tool_call_id", "s"}, {"status", "success"}, {"output", shell_out.dump()}},
       "shell",
       {{"command", "ls"}},
       {{"text", "ab\n"}, {"isError", false}, {"exitCode", 0}, {"durationMs", 12}}},
      {"shell output that is not JSON",
       {{"id", "s"}, {"tool", "shell"}},
       json{{"tool_call_id", "s"}, {"output", "plain"}},
       "shell",
       json::object(),
       {{"text", "plain"}, {"exitCode", nullptr}, {"durationMs", nullptr}}},
      {"exit codes keep their low 32 bits",
       {{"id", "s"}, {"tool", "shell"}},
       json{{"tool_call_id", "s"}, {"output", R"({"exit_code":4294967297,"duration_ms":-1})"}},
       "shell",
       json::object(),
       {{"text", R"({"exit_code":4294967297,"duration_ms":-1})"},
        {"exitCode", 1},
        {"durationMs", nullptr}}},
      {"a negative exit code",
       {{"id", "s"}, {"tool", "shell"}},
       json{{"tool_call_id", "s"}, {"output", R"({"exit_code":-2})"}},
       "shell",
       json::object(),
       {{"exitCode", -2}}},
      {"a fraction is no exit code",
       {{"id", "s"}, {"tool", "shell"}},
       json{{"tool_call_id", "s"}, {"output", R"({"exit_code":1.5})"}},
       "shell",
       json::object(),
       {{"exitCode", nullptr}}},
      {"other tools keep JSON output and a cwd",
       {{"id", "e"}, {"tool", "edit_file"}, {"arguments_json", R"({"cwd":"/x"})"}},
       json{{"tool_call_id", "e"}, {"status", "denied"}, {"output", R"({"exit_code":3})"}},
       "file_edit",
       {{"cwd", "/x"}},
       {{"text", R"({"exit_code":3})"}, {"isError", true}, {"exitCode", nullptr}}},
      {"arguments that are not an object",
       {{"id", "w"}, {"tool", "web_fetch"}, {"arguments_json", "[1, 2]"}},
       json{{"tool_call_id", "w"}, {"status", 1}},
       "web",
       {{"_unparsed", "[1,2]"}},
       {{"text", ""}, {"isError", false}}},
      {"arguments that do not parse",
       {{"id", "w"}, {"tool", "subagent"}, {"arguments_json", "{nope"}},
       std::nullopt,
       "subagent_spawn",
       json::object(),
       nullptr},
      {"an MCP tool and a missing name",
       {{"id", "m"}, {"tool", "mcp__files__list"}},
       std::nullopt,
       "other",
       json::object(),
       nullptr},
      {"a call without a name or id", json::object(), std::nullopt, "other", json::object(),
       nullptr},
      {"a result for another call",
       {{"id", "a"}, {"tool", "glob_files"}},
       json{{"tool_call_id", "b"}},
       "search",
       json::object(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = payloads(step_with(c.call, c.result));
    // A result for another call counts as no result, so that case also expects just the start
    // event.
    ASSERT_EQ(out.size(), c.result_fields.is_null() ? 1u : 2u);
    EXPECT_EQ(out[0]["toolType"], c.tool_type);
    EXPECT_EQ(out[0]["input"], c.input);
    // A call with no id or name still gives an event, with an empty callId and the name "tool".
    EXPECT_EQ(out[0]["callId"], c.call.value("id", ""));
    EXPECT_EQ(out[0]["name"], c.call.value("tool", "tool"));
    if (c.result_fields.is_null()) continue;
    EXPECT_EQ(out[1]["callId"], out[0]["callId"]);
    // Only the fields a case lists are compared. A listed nullptr matches a null field and an
    // absent one alike, because operator[] on a mutable object adds a missing key as null.
    for (const auto& [key, value] : c.result_fields.items()) {
      EXPECT_EQ(out[1]["result"][key], value) << key;
    }
  }
}

TEST(FxSubagentHistory, NamesThatCannotReachFxsCommandLine) {
  // A dash or a single dot inside the name is fine, and so are letters outside ASCII.
  for (const char* good : {"explorer", "worker-2", "a.b", "名前"}) {
    EXPECT_TRUE(is_fx_subagent_name(good)) << good;
  }
  // The name follows a slash in the argument given to fx, so separators and ".." could lead to
  // another path and a leading dash could read as an option. Control characters, DEL included, are
  // refused too.
  for (const char* bad : {"a/b", "a\\b", "..", "x..y", "-rf", "a\nb", "a\tb", "\x7f"}) {
    EXPECT_FALSE(is_fx_subagent_name(bad)) << bad;
  }
}

class FxSubagentRunTest : public testing::FakeFxTest {
 protected:
  // Puts a session in the index the code under test looks it up in. The assertion below returns
  // from this helper only, not from the calling test, and needs it to be void.
  void add(const std::string& id, std::optional<std::string> thread) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = home().string();
    item.project_path = home().string();
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    item.thread_id = std::move(thread);
    ASSERT_TRUE(run(store::add_session(item)));
  }
};

TEST_F(FxSubagentRunTest, ReadsTheSavedConversationUnderTheSessionsThread) {
  add("s1", "conv-9");
  add("s2", std::nullopt);
  // The fake fx answers with this file, whichever session is asked for.
  state("history.json", R"({"history":[{"user":{"text":"hi"},"assistant":"hello"}]})");
  auto events = run(fx_subagent_events("s1", "explorer"));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  // The events belong to the session that was asked for, s1, and not to fx's thread conv-9.
  EXPECT_EQ((*events)[0].session_id, "s1");
  // s2 has no thread, so its own session id takes the thread's place in the command.
  EXPECT_TRUE(run(fx_subagent_events("s2", "explorer")));
  EXPECT_EQ(runs(), (std::vector<std::string>{"fx session conv-9/explorer --json",
                                              "fx session s2/explorer --json"}));
}

TEST_F(FxSubagentRunTest, Failures) {
  add("s", std::nullopt);
  struct Case {
    const char* name;
    std::string session;
    std::string agent;
    std::function<void(FxSubagentRunTest&)> arrange;
    std::string error;
    // Whether fx is started at all: an unknown session and a bad name have to be refused before
    // that.
    bool runs_fx;
  };
  // What fx says on failure is trimmed and appended, so " no such agent\n" ends the message as "no
  // such agent". If fx says nothing, the message just ends after its full stop and space.
  const Case cases[] = {
      {"no such session", "gone", "a", [](auto&) {}, "This session is gone.", false},
      {"a name that is a path", "s", "../x", [](auto&) {}, "that is not a subagent name fx gives",
       false},
      {"nothing saved", "s", "a", [](auto& t) { t.state("history-fail", " no such agent\n"); },
       "fx has nothing saved for a yet. no such agent", true},
      {"nothing said", "s", "a", [](auto& t) { t.state("history-fail", ""); },
       "fx has nothing saved for a yet. ", true},
      {"not JSON", "s", "a", [](auto& t) { t.state("history.json", "{\"history\":"); },
       "fx answered with something else", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, ahead of arrange. A kept log would spoil the run count,
    // and a kept history-fail would make the last case fail for the wrong reason.
    std::filesystem::remove(home() / "runs.log");
    std::filesystem::remove(home() / "fx-state/history-fail");
    c.arrange(*this);
    auto events = run(fx_subagent_events(c.session, c.agent));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error(), c.error);
    EXPECT_EQ(runs().size(), c.runs_fx ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nolm::fx
