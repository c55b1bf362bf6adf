// The small value types the records share: agent kinds, permission modes,
// reasoning efforts, issue references, the merge command's arguments and the
// content of ACP tool calls.

#include <gtest/gtest.h>

#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/harness_kind.h"
#include "records/issue_ref.h"
#include "records/merge.h"
#include "records/tool_content.h"
#include "support.h"

namespace nolm::records::testing {
namespace {

// Every known id is checked in three directions: text to kind, kind back to text after from_id,
// and text from an instance built straight from the enumerator. A mapping changed on one side only
// therefore fails here.
TEST(HarnessKind, KnownIdsAndUnknownOnesKeepTheirText) {
  const std::vector<std::pair<std::string, HarnessKind::Kind>> known = {
      {"claude_code", HarnessKind::Kind::ClaudeCode},
      {"codex", HarnessKind::Kind::Codex},
      {"pi", HarnessKind::Kind::Pi},
      {"fx", HarnessKind::Kind::Fx},
      {"grok", HarnessKind::Kind::Grok},
      {"opencode", HarnessKind::Kind::OpenCode}};
  for (const auto& [id, kind] : known) {
    HarnessKind h = HarnessKind::from_id(id);
    EXPECT_EQ(h.kind(), kind);
    EXPECT_EQ(h.id(), id);
    EXPECT_EQ(HarnessKind(kind).id(), id);
  }
  // Matching is exact: "Codex" and "open_code" miss "codex" and "opencode" by case and by an
  // underscore, and reading them is no error. The text is kept as it came so that it can be
  // written back unchanged.
  for (std::string id : {"Codex", "", "open_code", "aider"}) {
    HarnessKind h = HarnessKind::from_id(id);
    EXPECT_TRUE(h.is_unknown()) << id;
    EXPECT_EQ(h.id(), id);
    // The id is put between quotes without escaping, which works because no id in this list holds
    // a quote or a backslash.
    EXPECT_EQ(outcome<HarnessKind>("\"" + id + "\""), "\"" + id + "\"");
  }
  EXPECT_EQ(HarnessKind::from_id("aider"), HarnessKind::from_id("aider"));
  // Both ids are unknown, yet they differ: equality has to look at the kept text and not only at
  // the unknown state.
  EXPECT_NE(HarnessKind::from_id("aider"), HarnessKind::from_id("kiro"));
  EXPECT_NE(HarnessKind::from_id("pi"), HarnessKind::from_id("Pi"));
  // Unknown text is accepted but a non-string is not, so null fails on its type.
  EXPECT_EQ(outcome<HarnessKind>("null"), "error: invalid type: unit value, expected a string");
}

TEST(ValueTypes, PermissionModeAndEffort) {
  // Each input is read and then written again, so an accepted alias shows up as the name the
  // writer prefers: "acceptEdits" comes back as "auto". The error lists still name both, since
  // both can be read. A variant may also be an object with one key, provided its value is null; an
  // empty object in that place is refused.
  run_cases<ApprovalPolicy>({
      {"acceptEdits is auto", R"("acceptEdits")", R"("auto")"},
      {"plan", R"("plan")", R"("plan")"},
      {"every written value", R"("bypassPermissions")", R"("bypassPermissions")"},
      {"one-key object", R"({"dontAsk":null})", R"("dontAsk")"},
      {"one-key object holding {}", R"({"dontAsk":{}})",
       "error: invalid type: map, expected unit variant"},
      {"Plan", R"("Plan")",
       "error: unknown variant `Plan`, expected one of `plan`, `manual`, `acceptEdits`, `auto`, "
       "`dontAsk`, `bypassPermissions`"},
      {"default", R"("default")",
       "error: unknown variant `default`, expected one of `plan`, `manual`, `acceptEdits`, "
       "`auto`, `dontAsk`, `bypassPermissions`"},
  });
  // The two writers are checked directly, as text and as a JSON value, because no row above yields
  // "manual".
  EXPECT_EQ(json::to_string(ApprovalPolicy::Manual), R"("manual")");
  EXPECT_EQ(json::to_json(ApprovalPolicy::Auto), "auto");
  // There is no alias among the efforts: each accepted name is written back as itself. Names
  // differing in case or missing from the list give the full list of choices in the message.
  run_cases<Effort>({
      {"xhigh", R"("xhigh")", R"("xhigh")"},
      {"ultra stays ultra", R"("ultra")", R"("ultra")"},
      {"one-key object", R"({"max":null})", R"("max")"},
      {"XHigh", R"("XHigh")",
       "error: unknown variant `XHigh`, expected one of `low`, `medium`, `high`, `xhigh`, `max`, "
       "`ultra`"},
      {"minimal", R"("minimal")",
       "error: unknown variant `minimal`, expected one of `low`, `medium`, `high`, `xhigh`, "
       "`max`, `ultra`"},
  });
  // The enumerators are listed by hand, so a new effort is covered only once it is added here.
  for (Effort e :
       {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh, Effort::Max, Effort::Ultra}) {
    // This round trip goes through a JSON value held in memory, while run_cases goes through text;
    // the two ways of reading are both exercised.
    auto back = json::from_json<Effort>(json::to_json(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
  // From a held value a wrong kind is an invalid-type error.
  auto number = json::from_json<ApprovalPolicy>(nlohmann::json(3));
  // The assertion ends the test before error() is called on a result that holds a value.
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `3`, expected string or map");
  // Only the refusal matters for these two, so the wording of the message is left open.
  EXPECT_FALSE(json::from_str<Effort>("true"));
  EXPECT_FALSE(json::from_str<Effort>("null"));
}

TEST(ValueTypes, IssueReference) {
  const std::string github =
      R"({"tracker":"github","id":"1","identifier":"#7","title":"T","url":"u"})";
  // The github text serves as input and as expected output, which fixes the written key order as
  // tracker, id, identifier, title, url. An array stands for the same fields in that order and
  // must have exactly five elements. Too few and too many are worded differently, and the surplus
  // is counted to the end: seven elements report length 7 and not 6, with a nested object counting
  // as one.
  run_cases<IssueRef>({
      {"github", github, github},
      {"extra key dropped",
       R"({"url":"u","title":"T","identifier":"#7","id":"1","tracker":"github","x":1})", github},
      {"GitHub", R"({"tracker":"GitHub","id":"1","identifier":"#7","title":"T","url":"u"})",
       "error: unknown variant `GitHub`, expected `linear` or `github`"},
      {"without url", R"({"tracker":"linear","id":"1","identifier":"NOL-5","title":"T"})",
       "error: missing field `url`"},
      {"null title", R"({"tracker":"linear","id":"1","identifier":"NOL-5","title":null,"url":"u"})",
       "error: invalid type: unit value, expected a string"},
      {"array of five", R"(["github","1","#7","T","u"])", github},
      {"array of four", R"(["github","1","#7","T"])",
       "error: invalid length 4, expected struct IssueRef with 5 elements"},
      {"array of six", R"(["github","1","#7","T","u","x"])",
       "error: invalid length 6, expected 5 elements in sequence"},
      {"array of seven", R"(["github","1","#7","T","u","x",{"y":[]}])",
       "error: invalid length 7, expected 5 elements in sequence"},
  });
}

// Flattens the arguments into one line such as "/w 12 squash (none)", so a table row can compare
// all four fields at once. The error is already a plain string here, unlike in outcome, where the
// message has to be taken out of it.
std::string merge_outcome(const nlohmann::json& args) {
  auto r = read_merge_pr_args(args);
  if (!r) return "error: " + r.error();
  return std::string(r->cwd) + " " + std::to_string(r->number) + " " +
         std::string(json::Codec<MergeMethod>::to_name(r->method)) + " " +
         r->settle.value_or("(none)");
}

TEST(ValueTypes, MergeCommandArguments) {
  using J = nlohmann::json;
  // The number must be an unsigned integer: 0 passes, 12.0 is refused although it is whole, and -3
  // is an invalid value and not an invalid type. With only cwd given, the missing number is
  // reported before the missing method. In object form settle may be left out or null, but the
  // array form needs its fourth element, so three elements are refused even though only settle is
  // absent.
  const std::vector<std::tuple<const char*, J, std::string>> cases = {
      {"without settle", J{{"cwd", "/w"}, {"number", 12}, {"method", "squash"}},
       "/w 12 squash (none)"},
      {"settle null", J{{"cwd", "/w"}, {"number", 12}, {"method", "rebase"}, {"settle", nullptr}},
       "/w 12 rebase (none)"},
      {"settle", J{{"cwd", "/w"}, {"number", 0}, {"method", "merge"}, {"settle", "s1"}},
       "/w 0 merge s1"},
      {"one-key method", J{{"cwd", "/w"}, {"number", 1}, {"method", {{"merge", nullptr}}}},
       "/w 1 merge (none)"},
      {"number 12.0", J{{"cwd", "/w"}, {"number", 12.0}, {"method", "merge"}},
       "error: invalid type: floating point `12.0`, expected u64"},
      {"number -3", J{{"cwd", "/w"}, {"number", -3}, {"method", "merge"}},
       "error: invalid value: integer `-3`, expected u64"},
      {"number a string", J{{"cwd", "/w"}, {"number", "12"}, {"method", "merge"}},
       "error: invalid type: string \"12\", expected u64"},
      {"method capitalised", J{{"cwd", "/w"}, {"number", 1}, {"method", "Squash"}},
       "error: unknown variant `Squash`, expected one of `merge`, `squash`, `rebase`"},
      {"no arguments", J(nullptr), "error: missing field `cwd`"},
      {"number missing before method", J{{"cwd", "/w"}}, "error: missing field `number`"},
      {"array of four", J{"/w", 3, "merge", nullptr}, "/w 3 merge (none)"},
      {"array of three", J{"/w", 3, "merge"},
       "error: invalid length 3, expected struct Args with 4 elements"},
      {"array of five", J{"/w", 3, "merge", nullptr, 1},
       "error: invalid length 5, expected fewer elements in array"},
  };
  // Rows use EXPECT, so one failure does not hide the rest, and the trace tells which row it was.
  for (const auto& [name, args, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(merge_outcome(args), expected);
  }
}

TEST(ValueTypes, ToolContentOfAcpAgents) {
  auto read = [](std::string_view text) { return json::from_str<ToolContent>(text); };
  auto diff = read(R"({"path":"a","type":"diff","oldText":"x","newText":"y"})");
  ASSERT_TRUE(diff);
  EXPECT_TRUE(std::holds_alternative<tool_content::Diff>(*diff));
  // Any tag other than the handled ones becomes Other, without a look at the remaining keys.
  auto terminal = read(R"({"type":"terminal","terminalId":3})");
  ASSERT_TRUE(terminal);
  EXPECT_TRUE(std::holds_alternative<tool_content::Other>(*terminal));
  // Tags are case-sensitive: "Content" is not "content", so it lands in Other and the number 5 is
  // never taken for a block.
  auto upper = read(R"({"type":"Content","content":5})");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(std::holds_alternative<tool_content::Other>(*upper));

  // The tag comes after the data at both levels here, so reading must not depend on the order of
  // keys.
  auto text = read(R"({"content":{"text":"hello","type":"text"},"type":"content"})");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(std::get<content_block::Text>(std::get<tool_content::Content>(*text).content).text,
            "hello");
  // A text block without its text reads as an empty one, whereas a content entry without its
  // content is refused below.
  auto empty = read(R"({"type":"content","content":{"type":"text"}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<content_block::Text>(std::get<tool_content::Content>(*empty).content).text,
            "");
  // The outer value is still Content; only the block inside it falls back to Other.
  auto image = read(R"({"type":"content","content":{"type":"image","data":"..."}})");
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::holds_alternative<content_block::Other>(
      std::get<tool_content::Content>(*image).content));

  auto no_content = read(R"({"type":"content"})");
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().message, "missing field `content`");
  auto no_type = read(R"({"content":{"type":"text"}})");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().message, "missing field `type`");
  // The outer tag is present, so this message comes from the nested block; an unknown type is
  // tolerated, a missing one is not.
  auto block_without_type = read(R"({"type":"content","content":{"text":"x"}})");
  ASSERT_FALSE(block_without_type);
  EXPECT_EQ(block_without_type.error().message, "missing field `type`");
  // A list fails on its first bad element.
  auto list = json::from_str<std::vector<ToolContent>>(R"([{"type":"diff"},{"type":"content"}])");
  // The message belongs to the second element, which shows that a diff with nothing but its tag is
  // accepted.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "missing field `content`");
}

}  // namespace
}  // namespace nolm::records::testing
