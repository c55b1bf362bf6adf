// The overlay's readers of what the main program sends: every key optional,
// types strict, null against absent, the array form, the event decoder.
#include <gtest/gtest.h>

#include "server/app_event.h"
#include "server/records.h"

namespace nolm::devaze {
namespace {

// Text that is not JSON fails the test but still returns a default Value, so the caller can go on.
// EXPECT is used because gtest's ASSERT macros return without a value and need a void function.
json::Value parse(std::string_view text) {
  auto v = json::from_str<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// An empty result means the JSON was well formed but T refused it. Malformed text also comes back
// through parse, which marks the test failed, so a typo in a case cannot pass for a refusal.
template <class T>
std::optional<T> read(std::string_view text) {
  auto r = json::from_value<T>(parse(text));
  if (!r) return std::nullopt;
  return *r;
}

TEST(DevazeRecords, SessionsReadByTheirRules) {
  struct Case {
    const char* json;
    bool reads;
    const char* what;
  };
  // Null is taken for need and hidden but not for title. Key names match by exact case: "Title": 5
  // and "SESSIONID": null would both be wrong types if they matched, yet the record reads, so they
  // were skipped as unknown keys.
  const Case cases[] = {
      {R"({})", true, "no key"},
      {R"({"title": null})", false, "null text"},
      {R"({"title": 3})", false, "number for text"},
      {R"({"hidden": "yes"})", false, "string for a flag"},
      {R"({"hidden": null})", true, "null flag"},
      {R"({"need": null})", true, "null need"},
      {R"({"need": {}})", true, "empty need"},
      {R"({"need": 1})", false, "number for a record"},
      {R"({"status": "thinking"})", true, "status outside the three"},
      {R"({"Title": 5, "SESSIONID": null, "extra": [1, {"x": 2}]})", true, "other keys skipped"},
      {R"(["s1", "t1"])", true, "array form"},
      {R"(["a","b","c","d","e",null,null,null,"h","m",null,"p",null,"c",null,"x"])", false,
       "array of sixteen"},
      {R"("text")", false, "string for a record"},
      {R"(null)", false, "null for a record"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Session>(c.json).has_value(), c.reads) << c.what;

  // Whole records are compared, so a null must leave every field as an absent key does, not just
  // need and hidden.
  Session nulls = *read<Session>(R"({"need": null, "hidden": null})");
  Session absent = *read<Session>("{}");
  EXPECT_EQ(nulls, absent);
  EXPECT_FALSE(absent.need);
  EXPECT_FALSE(absent.hidden);
  // An empty object gives a need that is present with default fields, which differs from null,
  // where the need stays absent.
  EXPECT_EQ(read<Session>(R"({"need": {}})")->need, Need{});
  EXPECT_EQ(read<Session>(R"({"status": "thinking"})")->status, "thinking");
  Session arr = *read<Session>(R"(["s1", "t1"])");
  // Array elements fill fields by position: the first is sessionId, the second title. Fields past
  // the array's end keep their defaults, as projectPath shows.
  EXPECT_EQ(arr.sessionId, "s1");
  EXPECT_EQ(arr.title, "t1");
  EXPECT_EQ(arr.projectPath, "");
  // Text stays as received.
  EXPECT_EQ(read<Session>(R"({"title": "  Mixed Case  "})")->title, "  Mixed Case  ");
  // A list fails with its first bad element, so the answer does nothing.
  EXPECT_FALSE(json::from_value<std::vector<Session>>(parse(R"([{}, {"title": null}])")));
}

TEST(DevazeRecords, OtherRecordsTable) {
  // A hue is kept as the number received: 200, -15 and 0.5 come back unclamped and unrounded. Only
  // a wrong type, such as the text "200", is refused.
  EXPECT_EQ(read<Avatar>(R"({"hue": 200})")->hue, 200.0);
  EXPECT_EQ(read<Avatar>(R"({"hue": -15})")->hue, -15.0);
  EXPECT_EQ(read<Avatar>(R"({"hue": 0.5})")->hue, 0.5);
  EXPECT_FALSE(read<Avatar>(R"({"hue": "200"})"));
  // A bad field inside a nested record fails the outer one too, while a null avatar merely counts
  // as none.
  EXPECT_FALSE(read<Bot>(R"({"avatar": {"hue": "200"}})"));
  EXPECT_FALSE(read<Bot>(R"({"avatar": null})")->avatar);
  EXPECT_EQ(read<Bot>(R"({"avatar": {}})")->avatar, Avatar{});

  Question q = *read<Question>("{}");
  EXPECT_EQ(q.question, "");
  EXPECT_FALSE(q.multiSelect);
  EXPECT_TRUE(q.options.empty());
  // freeText is the one flag here whose default is true, so a question that says nothing about it
  // lets the user type an answer. Both flags refuse null, unlike a session's hidden.
  EXPECT_TRUE(q.freeText);
  EXPECT_FALSE(read<Question>(R"({"freeText": null})"));
  EXPECT_FALSE(read<Question>(R"({"multiSelect": null})"));

  EXPECT_FALSE(read<Model>(R"({"secondary": null})")->secondary);
  // One wrong element fails its list, the list fails its record, and the record fails the list of
  // models around it.
  EXPECT_FALSE(read<Model>(R"({"efforts": ["low", 2]})"));
  EXPECT_FALSE(json::from_value<std::vector<Model>>(parse(R"([{}, {"efforts": ["low", 2]}])")));
  EXPECT_FALSE(read<Agent>(R"({"available": null})"));
  EXPECT_TRUE(read<Agent>(R"({"available": true})")->available);

  // A tool's input can be any JSON value, so it is carried through unread and must equal what was
  // sent. A missing input reads as null, the same as an explicit one.
  for (const char* input : {R"(null)", R"([1, 2])", R"(7)", R"("x")", R"({"a": {"b": 1}})"}) {
    auto p = read<Permission>(std::string(R"({"input": )") + input + "}");
    ASSERT_TRUE(p) << input;
    EXPECT_EQ(p->input, parse(input)) << input;
  }
  EXPECT_EQ(read<Permission>("{}")->input, json::Value::null());
  EXPECT_FALSE(read<Permission>(R"({"options": [{"id": "a", "kind": 3}]})"));
}

// The arguments are raw JSON pasted into the text, so a string must bring its own quotes. That
// lets a case pass "3" and get "sessionId": 3, or "null" for the event's id.
json::Value agent_event(std::string_view payload, std::string_view session = R"("s1")",
                        std::string_view id = R"("e1")") {
  return parse(std::string(R"({"id": )") + std::string(id) + R"(, "sessionId": )" +
               std::string(session) + R"(, "harness": "grok", "payload": )" + std::string(payload) +
               "}");
}

TEST(DevazeRecords, AgentEventsBecomeRequestsOnlyWhenEveryPartReads) {
  const std::string question =
      R"({"type": "questions_asked", "requestId": "r1", "questions": [{"question": "Go?"}]})";
  auto entry = build_ask_entry(agent_event(question));
  ASSERT_TRUE(entry);
  // The event's own id and the session come from the outer object, the request's id from the
  // payload inside it.
  EXPECT_EQ(entry->event_id, "e1");
  EXPECT_EQ(entry->session_id, "s1");
  EXPECT_EQ(entry->request_id, "r1");
  EXPECT_FALSE(entry->is_permission());

  auto permission = build_ask_entry(agent_event(
      R"({"type": "permission_requested", "requestId": "r2", "toolName": "bash", "options": [{"id": "o", "label": "Allow"}]})"));
  ASSERT_TRUE(permission);
  EXPECT_TRUE(permission->is_permission());
  EXPECT_EQ(std::get<Permission>(permission->ask).toolName, "bash");

  // Each row spoils one thing: an empty list, a missing list, a number as request id, a number as
  // question text, a number as an option's kind, a type that asks nothing, and no type. The row
  // with [{}] fails for its id alone, since a question without keys reads with defaults.
  const char* refused[] = {
      R"({"type": "questions_asked", "requestId": "r1", "questions": []})",
      R"({"type": "questions_asked", "requestId": "r1"})",
      R"({"type": "questions_asked", "requestId": 1, "questions": [{}]})",
      R"({"type": "questions_asked", "requestId": "r1", "questions": [{"question": 1}]})",
      R"({"type": "permission_requested", "requestId": "r1", "options": [{"kind": 3}]})",
      R"({"type": "turn_ended", "requestId": "r1"})",
      R"({"requestId": "r1"})",
  };
  for (const char* p : refused) EXPECT_FALSE(build_ask_entry(agent_event(p))) << p;
  // The payload is the good one from above; only the outer sessionId or id has the wrong type, and
  // that is enough to refuse the entry.
  EXPECT_FALSE(build_ask_entry(agent_event(question, "3")));
  EXPECT_FALSE(build_ask_entry(agent_event(question, R"("s1")", "null")));
}

TEST(DevazeEvents, DecodeTable) {
  struct Case {
    const char* frame;
    std::optional<AppEvent> expected;
  };
  Session named;
  named.sessionId = "s1";
  named.title = "T";
  // An empty expectation means the frame yields no event. The payload key must be there even for
  // bots_changed, where null is enough, and event names match exactly, so a capital or a trailing
  // space is refused. Task counts are the length of the tasks list, 0 without one, and its
  // elements are not checked.  In live_state an asks value that is no list gives no asks, and of
  // two counts for one session the later stands: 1, then 3, leaves 3.
  const Case cases[] = {
      {R"({"event": "bots_changed"})", std::nullopt},
      {R"({"event": "bots_changed", "payload": null})", app::BotsChanged{}},
      {R"({"event": "session_title", "payload": {"sessionId": "s1", "title": "New", "titleLocked": false}})",
       app::TitleChanged{"s1", "New"}},
      {R"({"event": "Session_title", "payload": {"sessionId": "s1", "title": "New"}})",
       std::nullopt},
      {R"({"event": "session_title ", "payload": {"sessionId": "s1", "title": "New"}})",
       std::nullopt},
      {R"({"event": "session_title", "payload": {"sessionId": "s1"}})", std::nullopt},
      {R"({"event": "session_status", "payload": {"sessionId": "s1", "status": "idle"}})",
       app::StatusChanged{"s1", "idle", std::nullopt}},
      {R"({"event": "session_status", "payload": {"sessionId": "s1", "status": "idle", "modified": "m"}})",
       app::StatusChanged{"s1", "idle", "m"}},
      {R"({"event": "session_status", "payload": {"sessionId": "s1", "modified": "m"}})",
       std::nullopt},
      {R"({"event": "session_created", "payload": {"sessionId": "s1", "title": "T"}})",
       app::SessionChanged{named}},
      {R"({"event": "session_changed", "payload": {"sessionId": "s1", "title": "T"}})",
       app::SessionChanged{named}},
      {R"({"event": "session_created", "payload": {"sessionId": "s1", "title": null}})",
       std::nullopt},
      {R"({"event": "agent_event", "payload": {"sessionId": "s1", "payload": {"type": "permission_decided", "requestId": "r1"}}})",
       app::AskSettled{"s1", "r1"}},
      {R"({"event": "agent_event", "payload": {"sessionId": "s1", "payload": {"type": "permission_decided", "requestId": 4}}})",
       std::nullopt},
      {R"({"event": "agent_event", "payload": {"sessionId": 7, "payload": {"type": "permission_decided", "requestId": "r1"}}})",
       std::nullopt},
      {R"({"event": "agent_event", "payload": {"sessionId": "s1", "payload": {"type": "background_tasks_changed"}}})",
       app::TasksCounted{"s1", 0}},
      {R"({"event": "agent_event", "payload": {"sessionId": "s1", "payload": {"type": "background_tasks_changed", "tasks": [{}, {}]}}})",
       app::TasksCounted{"s1", 2}},
      {R"({"event": "agent_event", "payload": {"sessionId": "s1", "payload": {"type": "text"}}})",
       std::nullopt},
      {R"({"event": "live_state", "payload": {"asks": {"a": 1}}})", app::LiveState{}},
      {R"({"event": "live_state", "payload": {"tasks": [
          {"sessionId": "s1", "payload": {"type": "background_tasks_changed", "tasks": [1]}},
          {"sessionId": "s1", "payload": {"type": "permission_decided", "requestId": "x"}},
          {"sessionId": "s1", "payload": {"type": "background_tasks_changed", "tasks": [1, 2, 3]}}]}})",
       app::LiveState{{}, {{"s1", 3}}}},
      {R"({"event": "welcome", "payload": {}})", std::nullopt},
      {R"({"payload": {}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_event(parse(c.frame)), c.expected) << c.frame;

  // A bad ask is dropped alone: the second has no questions, so r1 and r3 remain in their order. A
  // single event with the same fault would yield nothing at all. The other keys of the payload are
  // skipped.
  auto live = parse_app_event(parse(R"({"event": "live_state", "payload": {"asks": [
      {"id": "e1", "sessionId": "s1", "payload": {"type": "questions_asked", "requestId": "r1", "questions": [{}]}},
      {"id": "e2", "sessionId": "s1", "payload": {"type": "questions_asked", "requestId": "r2", "questions": []}},
      {"id": "e3", "sessionId": "s2", "payload": {"type": "permission_requested", "requestId": "r3"}}],
      "queued": [], "serving": {}, "secrets": []}})"));
  ASSERT_TRUE(live);
  const auto& asks = std::get<app::LiveState>(*live).asks;
  // Asserted rather than expected, because the lines below index both elements.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].request_id, "r1");
  EXPECT_EQ(asks[1].request_id, "r3");
}

}  // namespace
}  // namespace nolm::devaze
