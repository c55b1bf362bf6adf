/*
 * Checks how JSON from the Codex app server becomes typed records: thread items, file edits,
 * notifications, turn events, and the skill and model lists. Each test feeds small JSON texts to a
 * reader and looks at the variant alternative that comes back, its defaults, or the failure. The
 * line drawn throughout is between an unknown kind or method, which reads as a catch-all, and a
 * known one whose fields do not read, which fails. Several records are also read from an array
 * that lists their fields by position. The tests share no state and can run in any order.
 */
#include "harness/codex/records.h"

#include <gtest/gtest.h>

#include "harness/codex/notifications.h"

namespace nolm::codex {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typing mistake in a test's JSON appears as an
// exception and not as a failed Result.
Result<ThreadItem> item(std::string_view text) { return read_thread_item(json::parse(text)); }

TEST(CodexThreadItems, ReadWithTheirDefaultsNullsAndCatchAll) {
  auto command = item(R"({"type":"commandExecution","id":"c1"})");
  ASSERT_TRUE(command) << command.error();
  const auto& c = std::get<item::CommandExecution>(*command);
  EXPECT_EQ(c.command, "");
  // A missing status means still in progress; a null or numeric one fails the item, as the next
  // test shows.
  EXPECT_EQ(c.status, ItemStatus::InProgress);
  EXPECT_FALSE(c.exit_code || c.duration_ms || c.aggregated_output);

  // Null is allowed field by field: here query reads as empty text and results as absent, while a
  // null text in an agentMessage fails.
  auto search = item(R"({"type":"webSearch","id":"w","query":null,"results":null})");
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(std::get<item::WebSearch>(*search).query, "");

  auto message = item(R"({"type":"agentMessage","id":"m"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<item::AgentMessage>(*message).text, "");

  // Kinds this build does not know, by name or by case, read as Other.
  for (auto text : {R"({"type":"AgentMessage","id":1})", R"({"type":"hologram","x":[{}]})"}) {
    auto other = item(text);
    ASSERT_TRUE(other) << text;
    EXPECT_TRUE(std::holds_alternative<item::Other>(*other)) << text;
  }
  // A status this build does not know is kept as Unrecognized instead of failing the item, and the
  // unknown member "extra" is passed over.
  auto running = item(R"({"type":"mcpToolCall","id":"t","status":"running","extra":{"a":1}})");
  ASSERT_TRUE(running);
  EXPECT_EQ(std::get<item::McpToolCall>(*running).status, ItemStatus::Unrecognized);

  // Content items are held as raw JSON, so even a null element is kept in its place.
  auto dynamic = item(R"({"type":"dynamicToolCall","id":"d","contentItems":[null,{"text":"x"}]})");
  ASSERT_TRUE(dynamic);
  EXPECT_TRUE(std::get<item::DynamicToolCall>(*dynamic).content_items[0].is_null());

  // A null kind reads like a missing one, leaving the optional empty.
  auto entry = item(R"({"type":"fileChange","id":"f","changes":[{"path":"a","kind":null}]})");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(std::get<item::FileChange>(*entry).changes[0].kind);

  // The array form: the tag first, then the fields in their declared order.
  auto array = item(R"(["commandExecution","c2","ls","completed",0,12,"out"])");
  ASSERT_TRUE(array) << array.error();
  const auto& run = std::get<item::CommandExecution>(*array);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.duration_ms, 12u);
  EXPECT_EQ(run.aggregated_output, "out");

  // The status comes before the changes here, and an entry needs no more than its path.
  auto changed = item(R"(["fileChange","f2","completed",[{"path":"a"}]])");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<item::FileChange>(*changed).status, ItemStatus::Completed);
  EXPECT_EQ(std::get<item::FileChange>(*changed).changes.size(), 1u);

  // The values from the fifth element on are status, success, arguments, content items and
  // duration, so the false is a success known to be false, not an absent one.
  auto called = item(R"(["dynamicToolCall","d2","ns","t","failed",false,{"a":1},[null],7])");
  ASSERT_TRUE(called) << called.error();
  const auto& call = std::get<item::DynamicToolCall>(*called);
  EXPECT_EQ(call.status, ItemStatus::Failed);
  EXPECT_EQ(call.success, false);
  EXPECT_EQ(call.arguments, json::parse(R"({"a":1})"));
  EXPECT_EQ(call.content_items.size(), 1u);
  EXPECT_EQ(call.duration_ms, 7u);

  auto collab = item(R"(["collabAgentToolCall","k","spawn","completed","hi",["t1"]])");
  ASSERT_TRUE(collab) << collab.error();
  EXPECT_EQ(std::get<item::CollabAgentToolCall>(*collab).prompt, "hi");

  EXPECT_FALSE(item(R"(["sleep","s",5,6])"));  // more elements than fields
}

TEST(CodexThreadItems, WhatFailsAWholeItem) {
  // One bad field fails the item, even deep in a list. Numbers must be written as integers: 1.0
  // and 1e3 are floating point to the parser and fail although their values are whole. A duration
  // cannot be negative.
  const char* failing[] = {
      R"({"id":"x"})",                                                 // no type
      R"({"type":3,"id":"x"})",                                        // type not a string
      R"("agentMessage")",                                             // not an object
      R"({"type":"agentMessage","id":"m","text":null})",               // null text
      R"({"type":"agentMessage","text":"hi"})",                        // no id
      R"({"type":"imageView","id":"i"})",                              // no path
      R"({"type":"fileChange","id":"f","changes":[{"kind":"add"}]})",  // entry without path
      R"({"type":"commandExecution","id":"c","status":null})",
      R"({"type":"commandExecution","id":"c","status":3})",
      R"({"type":"commandExecution","id":"c","exitCode":1.0})",
      R"({"type":"commandExecution","id":"c","durationMs":-5})",
      R"({"type":"commandExecution","id":"c","durationMs":1e3})",
      R"({"type":"reasoning","id":"r","summary":[1]})",
      R"({"type":"webSearch","id":"w","results":[null]})",
  };
  for (auto text : failing) EXPECT_FALSE(item(text)) << text;
  // Unlike a duration, an exit code is signed, so -1 reads.
  auto negative = item(R"({"type":"commandExecution","id":"c","exitCode":-1})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(std::get<item::CommandExecution>(*negative).exit_code, -1);
}

TEST(CodexThreadItems, FileChangeKindsBecomeEdits) {
  struct Case {
    const char* kind;  // JSON, or nullptr for none
    records::FileChange change;
  };
  // A string is compared as it is, and an object gives its "type" if that is a string, otherwise
  // its least key. In {"type":{"x":1},"delete":{}} the type is an object, so the keys decide, and
  // "delete" sorts before "type". Whatever is neither an add nor a delete becomes an update,
  // including no kind at all.
  const Case cases[] = {
      {R"("add")", records::FileChange::Add},
      {R"({"delete":{}})", records::FileChange::Delete},
      {R"({"delete":{},"add":{}})", records::FileChange::Add},  // the least key
      {R"({"type":"add"})", records::FileChange::Add},          // as the app server writes it
      {R"({"type":{"x":1},"delete":{}})", records::FileChange::Delete},
      {R"("Add")", records::FileChange::Add},  // compared in lower case
      {R"({"DELETE":{}})", records::FileChange::Delete},
      {R"({"type":"Delete"})", records::FileChange::Delete},
      {R"("added")", records::FileChange::Update},
      {nullptr, records::FileChange::Update},
      {R"({})", records::FileChange::Update},
      {R"(3)", records::FileChange::Update},
  };
  for (const auto& c : cases) {
    // The path and the diff must reach the edit unchanged whatever the kind is.
    FileChangeEntry entry{.path = "/w/a.txt", .kind = std::nullopt, .diff = "+x\n"};
    if (c.kind) entry.kind = json::parse(c.kind);
    auto edit = file_edit_of_change(entry);
    EXPECT_EQ(edit.change, c.change) << (c.kind ? c.kind : "none");
    EXPECT_EQ(edit.path, "/w/a.txt");
    EXPECT_EQ(edit.unified_diff, "+x\n");
  }
}

TEST(CodexFileChanges, TheKindLabelIsLowerCase) {
  // In the fourth case "A" is the least key and comes out as "a". An empty object and a number
  // have no label, although file_edit_of_change still treats them as updates.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("Add")", "add"},
      {R"({"DELETE": {}})", "delete"},
      {R"({"type": "Update"})", "update"},
      {R"({"b": 1, "A": 2})", "a"},
      {"{}", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& [kind, label] : cases)
    EXPECT_EQ(change_kind_label(json::parse(kind)), label) << kind;
  EXPECT_EQ(change_kind_label(std::nullopt), std::nullopt);
}

TEST(CodexNotifications, MethodsAreMatchedExactly) {
  // Pins the size of the list, so a method added to it or taken from it must be accompanied by a
  // change here.
  EXPECT_EQ(ignored_methods().size(), 59u);
  for (auto method : ignored_methods()) {
    // The params are a bare string on purpose: an ignored method must succeed without its params
    // being read.
    auto parsed = parse_notification(method, json("not even an object"));
    ASSERT_TRUE(parsed) << method;
    EXPECT_TRUE(std::holds_alternative<note::Ignored>(*parsed)) << method;
  }
  // Three methods share the one Delta record, which needs both the item's id and the text.
  const json delta = {{"itemId", "i"}, {"delta", "x"}};
  for (auto method :
       {"item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta"}) {
    auto parsed = parse_notification(method, delta);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<note::Delta>(*parsed)) << method;
  }
  // A different case, a trailing space or a shortened name makes a method Unknown. That is a
  // successful reading, so a newer method does not count as an error.
  for (auto method : {"Turn/started", "turn/started ", "item/plan", "no/such"}) {
    auto parsed = parse_notification(method, json::object());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<note::Unknown>(*parsed)) << method;
  }
  // Its name ends like the deltas above, yet it is ignored, and empty params do it no harm.
  EXPECT_TRUE(std::holds_alternative<note::Ignored>(
      *parse_notification("item/commandExecution/outputDelta", json::object())));
  // A data-bearing method whose params do not read fails; nothing else is tried.
  EXPECT_FALSE(parse_notification("turn/started", json::object()));
  EXPECT_FALSE(parse_notification("item/agentMessage/delta", {{"delta", "x"}}));
}

// Only a turn notification of the session's own thread, compared byte for
// byte, starts or ends its turn.
TEST(CodexNotifications, TurnEventsOfTheSessionsOwnThread) {
  // Builds both kinds of turn notification from the same params, so the cases differ only in
  // method and thread.
  auto note = [](const char* method, const char* thread) {
    auto parsed = parse_notification(
        method, {{"threadId", thread}, {"turn", {{"id", "t7"}, {"status", "completed"}}}});
    EXPECT_TRUE(parsed) << method;
    return *parsed;
  };
  // Started carries the turn's id, t7 here, while Completed carries nothing.
  const TurnEvent started = turn_event::Started{"t7"};
  const TurnEvent completed = turn_event::Completed{};
  const TurnEvent unrelated = turn_event::Unrelated{};
  const struct {
    CodexNotification notification;
    TurnEvent expected;
  } cases[] = {
      {note("turn/started", "th-1"), started},
      {note("turn/completed", "th-1"), completed},
      {note("turn/started", "th-2"), unrelated},
      {note("turn/completed", "TH-1"), unrelated},
      {note("turn/started", "th-1 "), unrelated},
      {*parse_notification("item/agentMessage/delta", {{"itemId", "i"}, {"delta", "x"}}),
       unrelated},
      {note::Ignored{}, unrelated},
  };
  // The thread asked about is always "th-1"; a match that trimmed spaces or ignored case would
  // turn the "th-1 " or "TH-1" case into a turn event.
  for (const auto& c : cases) EXPECT_EQ(turn_event_for_thread(c.notification, "th-1"), c.expected);
}

TEST(CodexNotifications, RecordsReadTheirDefaultsAndArrayForms) {
  // The default does not depend on the method: a turn without a status reads as in progress even
  // in "turn/completed".
  auto turn = parse_notification("turn/completed", {{"threadId", "t"}, {"turn", {{"id", "u"}}}});
  ASSERT_TRUE(turn);
  EXPECT_EQ(std::get<note::TurnCompleted>(*turn).n.turn.status, TurnStatus::InProgress);
  // Array forms nest. The turn ["u","cancelled",["boom"],7] gives id, status, an error whose
  // message is "boom", and 7 ms; the status is not one of the known ones, so it reads as Unknown.
  auto cancelled = parse_notification(
      "turn/completed", json::parse(R"({"threadId":"t","turn":["u","cancelled",["boom"],7]})"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  const auto& t = std::get<note::TurnCompleted>(*cancelled).n.turn;
  EXPECT_EQ(t.status, TurnStatus::Unknown);
  EXPECT_EQ(t.error->message, "boom");
  EXPECT_EQ(t.duration_ms, 7u);

  auto usage = parse_notification(
      "thread/tokenUsage/updated",
      json::parse(R"({"tokenUsage":{"last":{"totalTokens":5},"modelContextWindow":9}})"));
  ASSERT_TRUE(usage);
  const auto& last = *std::get<note::TokenUsage>(*usage).n.token_usage.last;
  EXPECT_EQ(last.total_tokens, 5u);
  // A counter left out is 0, but a null one fails the whole notification, as the next check shows.
  EXPECT_EQ(last.input_tokens, 0u);
  EXPECT_FALSE(parse_notification("thread/tokenUsage/updated",
                                  json::parse(R"({"tokenUsage":{"last":{"inputTokens":null}}})")));

  // A null plan is an empty plan, not a failure.
  auto plan = parse_notification("turn/plan/updated", json::parse(R"({"plan":null})"));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(std::get<note::Plan>(*plan).n.plan.empty());
  // A step without any text is kept, with empty text.
  auto step = parse_notification("turn/plan/updated", json::parse(R"({"plan":[{}]})"));
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<note::Plan>(*step).n.plan[0].step, "");

  // The outer array is the notification and the inner one its error record; the retry flag is left
  // out and reads as false.
  auto error = parse_notification("error", json::parse(R"([["down"]])"));
  ASSERT_TRUE(error) << error.error();
  EXPECT_FALSE(std::get<note::Error>(*error).n.will_retry);
  // A third element exceeds the notification's fields and fails it, just as it does for thread
  // items.
  EXPECT_FALSE(parse_notification("error", json::parse(R"([["down"],false,1])")));
}

TEST(CodexResults, SkillsAndModelRows) {
  // The skills of all entries are joined in order into one list. "b" is left out because it is
  // disabled, while "a" and "c" do not say and count as enabled.
  auto skills = codex_enabled_skills(json::parse(R"({"data":[{"skills":[
      {"name":"a","path":"/a"},{"name":"b","path":"/b","enabled":false}]},
      {"skills":[{"name":"c","path":"/c","description":"C."}]}]})"));
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "a");
  EXPECT_EQ(skills[1].name, "c");
  // One skill without a path fails the whole list.
  EXPECT_TRUE(codex_enabled_skills(
                  json::parse(R"({"data":[{"skills":[{"name":"a","path":"/a"},{"name":"b"}]}]})"))
                  .empty());

  // A model row needs no more than its id, and an effort may be a plain string.
  EXPECT_TRUE(nolm::json::from_json<ModelList>(json::parse(R"({"data":[{"id":"m"}]})")));
  EXPECT_TRUE(nolm::json::from_json<ModelList>(
      json::parse(R"({"data":[{"id":"m","supportedReasoningEfforts":["low"]}]})")));
  // A field with a default may be missing but not null, and the list itself may not be null
  // either.
  for (auto page : {R"({"data":[{"id":"m","hidden":null}]})", R"({"data":null})"}) {
    EXPECT_FALSE(nolm::json::from_json<ModelList>(json::parse(page))) << page;
  }
}

}  // namespace
}  // namespace nolm::codex
