// The envelope and the payload union: the canonical log lines of every event
// kind, tag handling, unknown kinds, the array forms and the failures.

#include "records/agent_event.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support.h"
#include "support/source_paths.h"

namespace nolm::records::testing {
namespace {

// Feeds JSON text to the event reader, writes the result back and compares the outcome with exact
// text. The table tests hand rows of name, input and expected outcome to run_cases; an expected
// outcome is either the canonical JSON or a message that starts with `error: `. Whole events go
// through read_agent_event and write_agent_event, bare payloads through the matching payload
// functions. The tests share no changing state, so their order does not matter. A fixture of log
// lines ties the set of payload alternatives to real input.
std::vector<std::string> fixture_lines(const char* name) {
  // The path is built from NOLM_SOURCE_DIR, not from the working directory. If the file can't be
  // opened, the first getline fails and the caller gets an empty vector, not an error.
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/records/fixtures/" + name);
  std::vector<std::string> lines;
  // getline takes off the newline, so a line can be compared directly with the writer's output. An
  // empty line in the middle of the file would be kept as an element.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AgentEvent, EveryEventKindRoundTripsByteForByte) {
  const auto lines = fixture_lines("all_event_types.jsonl");
  // Stops here when the fixture is missing or empty; the loop below would otherwise check nothing.
  ASSERT_FALSE(lines.empty());
  std::set<size_t> kinds;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto event = read_agent_event(line);
    // ASSERT leaves the test on failure, which keeps the dereferences below from touching a result
    // that holds no event.
    ASSERT_TRUE(event) << event.error();
    // Holds because the fixture lines are already in canonical form, with the writer's key order
    // and its explicit nulls. A new fixture line has to be written that way too.
    EXPECT_EQ(write_agent_event(*event), line);
    kinds.insert(event->payload.index());
    // The held value has the same content, objects sorted by key, and reads
    // back to it.
    EXPECT_EQ(agent_event_to_value(*event), nlohmann::json::parse(line));
    // In the held value the keys are sorted, so `block` comes before `type`. Reading it back
    // therefore also covers a tag that follows other keys.
    auto again = json::from_json<AgentEvent>(agent_event_to_value(*event));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(agent_event_to_value(*again), agent_event_to_value(*event));
  }
  // The set holds variant positions, so the sizes agree when the fixture has at least one line for
  // every alternative, Unrecognized included. Adding an alternative to the union without adding a
  // fixture line fails here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentEventPayload>);
}

TEST(AgentEvent, NewEventHasAFreshIdAndTheTime) {
  auto a = new_agent_event("s1", HarnessKind::Kind::Codex, 7, std::nullopt, std::nullopt,
                           ModelRequestStarted{});
  // Sets the turn id and the subagent that the first event leaves out, so both written forms are
  // covered below.
  auto b = new_agent_event("s1", HarnessKind::Kind::Codex, 8, "t1", Subagent{"a1", std::nullopt},
                           ModelRequestStarted{});
  // A UUID in text form is 32 hex digits and 4 hyphens. The version digit opens the third group,
  // at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '7');  // version 7
  // Both events may be made in the same millisecond, where the time part of a version 7 id is
  // equal, so the remaining bits have to tell them apart.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.ts.size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  EXPECT_EQ(a.ts.back(), 'Z');
  std::string line = write_agent_event(a);
  // The id and the time differ on every run, so the line is matched in pieces around them. This
  // piece also fixes the order of the three keys between them.
  EXPECT_NE(line.find(R"("sessionId":"s1","harness":"codex","seq":7)"), std::string::npos);
  EXPECT_NE(
      line.find(R"("turnId":null,"subagent":null,"payload":{"type":"model_request_started"})"),
      std::string::npos);
  // A subagent without a label is written with `label` null; the key is not left out.
  EXPECT_NE(write_agent_event(b).find(R"("turnId":"t1","subagent":{"id":"a1","label":null})"),
            std::string::npos);
}

// Ends after a comma with the object still open: a row adds its remaining keys and the closing
// brace. Rows wrap it in std::string because a string_view can't be joined to a literal with +.
constexpr std::string_view kHead =
    R"({"id":"e1","sessionId":"s1","harness":"claude_code","seq":3,"ts":"x",)";

TEST(AgentEvent, EnvelopeRules) {
  // The canonical line that several differently shaped inputs must all come out as. It also serves
  // as valid input for the trailing characters row.
  const std::string least =
      R"({"id":"e1","sessionId":"s1","harness":"claude_code","seq":3,"ts":"x","turnId":null,"subagent":null,"payload":{"type":"model_request_started"}})";
  // Missing fields are reported in declaration order, so an input with just a payload names `id`.
  // A repeated key fails as soon as it is met, before missing keys are looked for. `seq` takes the
  // full 64 bits, up to 18446744073709551615, but no number in floating form: 3.0 and 1e3 fail
  // although their values are whole. In the array form seven values fail by length, while a ninth
  // value is left over after the eighth and counts as trailing characters.
  const std::vector<Case> cases = {
      {"turn and subagent absent read as none, written as null",
       R"({"payload":{"type":"model_request_started"},"ts":"x","seq":3,"harness":"claude_code","sessionId":"s1","id":"e1"})",
       least},
      {"unknown envelope key dropped",
       std::string(kHead) + R"("extra":{"a":[1]},"payload":{"type":"model_request_started"}})",
       least},
      {"unknown harness kept",
       R"({"id":"e1","sessionId":"s1","harness":"Claude_Code","seq":3,"ts":"x","payload":{"type":"model_request_started"}})",
       R"({"id":"e1","sessionId":"s1","harness":"Claude_Code","seq":3,"ts":"x","turnId":null,"subagent":null,"payload":{"type":"model_request_started"}})"},
      {"empty harness is an unknown kind",
       R"({"id":"e1","sessionId":"s1","harness":"","seq":0,"ts":"x","payload":{"type":"model_request_started"}})",
       R"({"id":"e1","sessionId":"s1","harness":"","seq":0,"ts":"x","turnId":null,"subagent":null,"payload":{"type":"model_request_started"}})"},
      {"harness not a string",
       R"({"id":"e1","sessionId":"s1","harness":3,"seq":3,"ts":"x","payload":{"type":"model_request_started"}})",
       "error: invalid type: integer `3`, expected a string"},
      {"seq max",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":18446744073709551615,"ts":"x","payload":{"type":"model_request_started"}})",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":18446744073709551615,"ts":"x","turnId":null,"subagent":null,"payload":{"type":"model_request_started"}})"},
      {"seq fraction",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":3.0,"ts":"x","payload":{"type":"model_request_started"}})",
       "error: invalid type: floating point `3.0`, expected u64"},
      {"seq negative",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":-1,"ts":"x","payload":{"type":"model_request_started"}})",
       "error: invalid value: integer `-1`, expected u64"},
      {"seq exponent",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":1e3,"ts":"x","payload":{"type":"model_request_started"}})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {"missing ts",
       R"({"id":"e1","sessionId":"s1","harness":"pi","seq":1,"payload":{"type":"model_request_started"}})",
       "error: missing field `ts`"},
      {"only payload names id first", R"({"payload":{"type":"model_request_started"}})",
       "error: missing field `id`"},
      {"missing payload", R"({"id":"e1","sessionId":"s1","harness":"pi","seq":1,"ts":"x"})",
       "error: missing field `payload`"},
      {"id twice", R"({"id":"e1","id":"e2"})", "error: duplicate field `id`"},
      {"turn id not a string",
       std::string(kHead) + R"("turnId":5,"payload":{"type":"model_request_started"}})",
       "error: invalid type: integer `5`, expected a string"},
      {"subagent without id",
       std::string(kHead) +
           R"("subagent":{"label":"x"},"payload":{"type":"model_request_started"}})",
       "error: missing field `id`"},
      {"subagent as an array",
       std::string(kHead) +
           R"("subagent":["a1","Explore"],"payload":{"type":"model_request_started"}})",
       R"({"id":"e1","sessionId":"s1","harness":"claude_code","seq":3,"ts":"x","turnId":null,"subagent":{"id":"a1","label":"Explore"},"payload":{"type":"model_request_started"}})"},
      {"array form of eight values",
       R"(["e1","s1","claude_code",3,"x",null,null,{"type":"model_request_started"}])", least},
      {"array of seven values", R"(["e1","s1","claude_code",3,"x",null,null])",
       "error: invalid length 7, expected struct AgentEvent with 8 elements"},
      {"array of nine values",
       R"(["e1","s1","claude_code",3,"x",null,null,{"type":"model_request_started"},1])",
       "error: trailing characters"},
      {"not an object", R"("e1")",
       "error: invalid type: string \"e1\", expected struct AgentEvent"},
      {"trailing characters", least + " x", "error: trailing characters"},
  };
  run_cases<AgentEvent>(cases);
}

// An event must fit on one line of the log, so line breaks inside a text have to be escaped. The
// second half checks the position that the tables' expected messages leave out.
TEST(AgentEvent, LinesAreOneLineAndErrorsCarryThePosition) {
  AgentEvent e = new_agent_event("s1", HarnessKind::Kind::Pi, 1, std::nullopt, std::nullopt,
                                 AssistantText{std::nullopt, "a\nb \"c\"\r\x01"});
  std::string line = write_agent_event(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("text":"a\nb \"c\"\r\u0001")"), std::string::npos);
  auto back = read_agent_event(line + "\r\n");  // a carriage return is white space
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);

  auto bad = read_agent_event(
      std::string(kHead) + "\n" +
      R"("payload":{"type":"delta","delta":"text_delta","block":{"messageId":"m","index":-1},"text":""}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `-1`, expected u32 at line 2 column 82");
}

TEST(AgentEventPayload, TagsAndUnknownKinds) {
  // An unknown tag is accepted and its other keys are dropped, yet a second `type` still fails. In
  // the array form the tag comes first and the rest fill the fields in order: the nine values
  // after `usage_update` reach `model`, and `perModel` falls back to an empty list. The lengths in
  // the errors leave the tag out, so `["plan_updated",1,2]` has length 2. Unlike keys in an
  // object, extra values in an array are not ignored, even for an unknown tag.
  const std::vector<Case> cases = {
      {"type last reads like type first, written first",
       R"({"text":"hi","block":null,"type":"assistant_text"})",
       R"({"type":"assistant_text","block":null,"text":"hi"})"},
      {"unit variant drops further keys", R"({"type":"model_request_started","a":1,"b":[2]})",
       R"({"type":"model_request_started"})"},
      {"unit variant, keys before the tag", R"({"a":1,"type":"context_compaction_started"})",
       R"({"type":"context_compaction_started"})"},
      {"context_compacted alone is written with its four keys null",
       R"({"type":"context_compacted"})",
       R"({"type":"context_compacted","trigger":null,"preTokens":null,"postTokens":null,"durationMs":null})"},
      {"literal unrecognized", R"({"type":"unrecognized"})", R"({"type":"unrecognized"})"},
      {"unknown tag loses its keys", R"({"type":"plan_updated","z":{"b":1,"a":2},"a":[true]})",
       R"({"type":"unrecognized"})"},
      {"unknown tag after its keys", R"({"z":1,"type":"plan_updated","a":2})",
       R"({"type":"unrecognized"})"},
      {"empty tag is unknown", R"({"type":""})", R"({"type":"unrecognized"})"},
      {"literal unrecognized with keys", R"({"type":"unrecognized","x":1})",
       R"({"type":"unrecognized"})"},
      {"tag differing in letter case is unknown", R"({"type":"Turn_Completed","status":"x"})",
       R"({"type":"unrecognized"})"},
      {"unknown tag, type twice", R"({"type":"plan","type":"plan"})",
       "error: duplicate field `type`"},
      {"type twice", R"({"type":"notice","text":"t","type":"notice"})",
       "error: duplicate field `type`"},
      {"type twice, held", R"({"text":"t","type":"notice","type":"notice"})",
       "error: duplicate field `type`"},
      {"type a number", R"({"type":3})",
       "error: invalid type: integer `3`, expected variant identifier"},
      {"no type", R"({"text":"t"})", "error: missing field `type`"},
      {"a string", R"("notice")",
       "error: invalid type: string \"notice\", expected internally tagged enum AgentEventPayload"},
      {"null", "null",
       "error: invalid type: unit value, expected internally tagged enum AgentEventPayload"},
      {"newtype session info beside type", R"({"type":"turn_started","model":"opus"})",
       R"({"type":"turn_started","cwd":null,"model":"opus","harnessVersion":null,"tools":[],"mcpServers":[],"subagentTypes":[],"settings":null})"},
      {"newtype usage beside type", R"({"type":"usage_update","totalTokens":3})",
       R"({"type":"usage_update","inputTokens":null,"outputTokens":null,"cachedInputTokens":null,"cacheWriteTokens":null,"reasoningTokens":null,"totalTokens":3,"costUsd":null,"contextWindow":null,"model":null,"perModel":[]})"},
      {"array form: tag, then the fields", R"(["agent_switched","pi","codex"])",
       R"({"type":"agent_switched","from":"pi","to":"codex","resumed":false})"},
      {"array form of a unit variant", R"(["model_request_started"])",
       R"({"type":"model_request_started"})"},
      {"array form of a unit variant with more", R"(["model_request_started",1])",
       "error: invalid length 1, expected 0 elements in sequence"},
      {"array form of an unknown tag", R"(["plan_updated"])", R"({"type":"unrecognized"})"},
      {"array form of an unknown tag with values", R"(["plan_updated",1,2])",
       "error: invalid length 2, expected 0 elements in sequence"},
      {"empty array", "[]", "error: missing field `type`"},
      {"array form of a newtype", R"(["usage_update",1,2,3,4,5,6,7.5,null,"m"])",
       R"({"type":"usage_update","inputTokens":1,"outputTokens":2,"cachedInputTokens":3,"cacheWriteTokens":4,"reasoningTokens":5,"totalTokens":6,"costUsd":7.5,"contextWindow":null,"model":"m","perModel":[]})"},
  };
  run_cases<AgentEventPayload>(cases);
}

TEST(AgentEventPayload, UnrecognizedBuiltInMemoryIsWrittenAsUnrecognized) {
  EXPECT_EQ(write_agent_event_payload(Unrecognized{}), R"({"type":"unrecognized"})");
  // The tag's own name does not survive: once read, the payload is the same Unrecognized that the
  // line above writes, so writing it again loses `plan_updated` and its keys.
  auto read = read_agent_event_payload(R"({"type":"plan_updated","x":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(std::holds_alternative<Unrecognized>(*read));
}

TEST(AgentEventPayload, DeepNestingFails) {
  // The object counts as one level, so 127 arrays inside it make 128 and fail. The value belongs
  // to an unknown tag and would be dropped, but its depth still counts.
  std::string deep =
      R"({"type":"plan_updated","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = read_agent_event_payload(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  // One array fewer makes 127 levels, the deepest input that still reads.
  std::string fits =
      R"({"type":"plan_updated","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_agent_event_payload(fits));
}

}  // namespace
}  // namespace nolm::records::testing
