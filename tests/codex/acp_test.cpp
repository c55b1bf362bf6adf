// The agent-protocol records shared by OpenCode, Grok and fx, and the
// permission card built from an agent's choices.

#include <gtest/gtest.h>

#include "harness/codex/acp.h"

namespace nolm::codex {
namespace {

using nlohmann::json;
using records::PermissionBehavior;
using records::PermissionOptionKind;

// Holds the parts of an option that the tables below compare. The defaulted equality lets one
// EXPECT_EQ cover a whole list, so a wrong order fails just as a wrong label or kind does.
struct Shown {
  std::string id;
  std::string label;
  PermissionOptionKind kind;
  PermissionBehavior behavior;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::vector<Shown> shown(const claude_code::PermissionOffer& offer) {
  std::vector<Shown> out;
  for (const auto& o : offer.options) out.push_back({o.id, o.label, o.kind, o.behavior});
  return out;
}

// Runs the list through the real reader, so the cases start from JSON. ASSERT can't be used in a
// function that returns a value, so a list that doesn't read is reported here and an empty one is
// returned. The error is streamed only on failure, when there is one to read.
std::vector<PermissionChoice> choices(const json& list) {
  auto read = read_permission_choices(list);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(std::vector<PermissionChoice>{});
}

// Ids join the agent's name and the choice's optionId with a dash, so "o" from opencode becomes
// "opencode-o". The expected order is once, always, deny: in the first case "o" arrives second and
// is shown first.
TEST(AcpPermission, OptionsAreRankedAndADenyIsAddedOnlyWhenNothingRefuses) {
  using K = PermissionOptionKind;
  using B = PermissionBehavior;
  struct Case {
    const char* name;
    json choices;
    std::vector<Shown> want;
  };
  const std::vector<Case> cases = {
      {"always before once is reordered",
       json::parse(R"([{"optionId":"a","name":"Always","kind":"allow_always"},
                       {"optionId":"o","name":"Once","kind":"allow_once"}])"),
       {{"opencode-o", "Once", K::Once, B::Allow},
        {"opencode-a", "Always", K::AlwaysRule, B::Allow},
        {"opencode-cancelled", "Deny", K::Deny, B::Deny}}},
      {"a reject is kept and no Deny added",
       json::parse(R"([{"optionId":"r","name":"Reject","kind":"reject_once"},
                       {"optionId":"o","name":"Once","kind":"allow_once"}])"),
       {{"opencode-o", "Once", K::Once, B::Allow}, {"opencode-r", "Reject", K::Deny, B::Deny}}},
      {"reject_always refuses too",
       json::parse(R"([{"optionId":"n","name":"Never","kind":"reject_always"}])"),
       {{"opencode-n", "Never", K::Deny, B::Deny}}},
      {"unknown and empty kinds are left out",
       json::parse(R"([{"optionId":"f","name":"Forever","kind":"allow_forever"},
                       {"optionId":"e","name":"Empty"},
                       {"optionId":"o","kind":"allow_once"}])"),
       {{"opencode-o", "", K::Once, B::Allow}, {"opencode-cancelled", "Deny", K::Deny, B::Deny}}},
      {"no choices", json::array(), {{"opencode-cancelled", "Deny", K::Deny, B::Deny}}},
  };
  for (const auto& c : cases) {
    auto offer = acp_permission_pending("opencode", "call-1", "shell", choices(c.choices), 7);
    EXPECT_EQ(shown(offer), c.want) << c.name;
    // The pending entry must hold an answer for every option shown, the added Deny included. It is
    // looked up by id, so two options sharing an id would leave it short.
    EXPECT_EQ(offer.pending.options.size(), c.want.size()) << c.name;
  }
}

TEST(AcpPermission, EachOptionKeepsTheResultToSendAndTheEntryItsReplyId) {
  auto offer = acp_permission_pending(
      "grok", "call-9", "edit",
      choices(json::parse(R"([{"optionId":"once","name":"Allow once","kind":"allow_once"}])")), 42);
  EXPECT_EQ(offer.pending.tool_use_id, "call-9");
  EXPECT_EQ(offer.pending.tool_name, "edit");
  EXPECT_EQ(acp_reply_id(offer.pending), 42);
  EXPECT_TRUE(offer.pending.form.is_null());
  // The entry is keyed by the prefixed id, but the stored result carries the agent's own "once"
  // without the prefix. Comparing the dumped text works because nlohmann::json keeps object
  // members sorted by key.
  EXPECT_EQ(offer.pending.options.at("grok-once").decision->dump(),
            R"({"outcome":{"optionId":"once","outcome":"selected"}})");
  // The added Deny matches no choice of the agent, so its result has no optionId to name.
  EXPECT_EQ(offer.pending.options.at("grok-cancelled").decision->dump(),
            R"({"outcome":{"outcome":"cancelled"}})");
  // A Claude Code entry answers no JSON-RPC id.
  EXPECT_FALSE(acp_reply_id(claude_code::PendingPermission{}));
}

TEST(AcpRecords, PermissionRequestsReadStrictly) {
  struct Case {
    const char* params;
    bool reads;
  };
  // Both toolCall and options are required, and a choice needs its optionId. A tool call's kind
  // may be left out, but one that is present must be a string.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]})", true},
      {R"({"toolCall":{"toolCallId":"t"}})", false},                               // no options
      {R"({"options":[]})", false},                                                // no toolCall
      {R"({"toolCall":{},"options":[{"name":"x","kind":"allow_once"}]})", false},  // no optionId
      {R"({"toolCall":{"kind":null},"options":[]})", false},                       // null kind
      {R"({"toolCall":{"kind":3},"options":[]})", false},
      // A choice also reads from its values in member order; the request and
      // its tool call only from objects.
      {R"({"toolCall":{"toolCallId":"t"},"options":[["o","n","allow_once"]]})", true},
      {R"({"toolCall":{"toolCallId":"t"},"options":[[]]})", false},
      {R"({"toolCall":["t"],"options":[]})", false},
      {R"([{"toolCallId":"t"},[]])", false},
  };
  for (const auto& c : cases) {
    auto read = read_permission_request(json::parse(c.params));
    EXPECT_EQ(read.has_value(), c.reads) << c.params;
  }
  // An unknown word for kind is no error, unlike null or 3 in the table. The missing id becomes an
  // empty string, while the missing title and raw input stay unset.
  auto only_kind =
      read_permission_request(json::parse(R"({"toolCall":{"kind":"browse"},"options":[]})"));
  ASSERT_TRUE(only_kind);
  EXPECT_EQ(only_kind->tool_call.kind, ToolKind::Other);
  EXPECT_EQ(only_kind->tool_call.tool_call_id, "");
  EXPECT_FALSE(only_kind->tool_call.title);
  EXPECT_FALSE(only_kind->tool_call.raw_input);
}

TEST(AcpRecords, ContentBlocksToolContentAndLocations) {
  auto block = ::nolm::json::from_json<ContentBlock>(json::parse(R"({"text":"Hi","type":"text"})"));
  ASSERT_TRUE(block);
  EXPECT_EQ(std::get<records::content_block::Text>(*block).text, "Hi");
  // An image block reads as Other rather than failing, and its data isn't checked against the
  // shape of a text block.
  auto image = ::nolm::json::from_json<ContentBlock>(json::parse(R"({"type":"image","data":[1]})"));
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::holds_alternative<records::content_block::Other>(*image));
  auto empty = ::nolm::json::from_json<ContentBlock>(json::parse(R"({"type":"text"})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<records::content_block::Text>(*empty).text, "");
  // Without a type there is nothing to choose a variant by, so this fails, whereas the missing
  // text above only became an empty string.
  EXPECT_FALSE(::nolm::json::from_json<ContentBlock>(json::parse(R"({"text":"no type"})")));

  auto content = ::nolm::json::from_json<std::vector<ToolContent>>(json::parse(
      R"([{"type":"content","content":{"type":"text","text":"out"}},
          {"type":"diff","path":"/a","oldText":null},{"type":"terminal"}])"));
  ASSERT_TRUE(content);
  // Fatal on purpose, because the checks below index the first three entries.
  ASSERT_EQ(content->size(), 3u);
  EXPECT_EQ(std::get<records::content_block::Text>(
                std::get<records::tool_content::Content>((*content)[0]).content)
                .text,
            "out");
  EXPECT_TRUE(std::holds_alternative<records::tool_content::Diff>((*content)[1]));
  EXPECT_TRUE(std::holds_alternative<records::tool_content::Other>((*content)[2]));
  // A content entry needs its inner block; no empty one is put in its place.
  EXPECT_FALSE(::nolm::json::from_json<ToolContent>(json::parse(R"({"type":"content"})")));

  // The path may be absent, which gives an empty string, but it may not be null, and a bare string
  // isn't taken as a location.
  auto location = ::nolm::json::from_json<Location>(json::parse(R"({"line":3})"));
  ASSERT_TRUE(location);
  EXPECT_EQ(location->path, "");
  EXPECT_FALSE(::nolm::json::from_json<Location>(json::parse(R"({"path":null})")));
  EXPECT_FALSE(::nolm::json::from_json<Location>(json::parse(R"("/a")")));
}

// Words match by exact case, so "Execute" becomes Other. An unknown word falls back to Other for
// kinds and Unknown for statuses; a value that isn't a string, such as an object or a number,
// fails to read.
TEST(AcpRecords, KindsAndStatusesReadByWordOnly) {
  EXPECT_EQ(::nolm::json::from_json<ToolKind>(json("execute")).value(), ToolKind::Execute);
  EXPECT_EQ(::nolm::json::from_json<ToolKind>(json("switch_mode")).value(), ToolKind::SwitchMode);
  EXPECT_EQ(::nolm::json::from_json<ToolKind>(json("Execute")).value(), ToolKind::Other);
  EXPECT_FALSE(::nolm::json::from_json<ToolKind>(json::parse(R"({"read":null})")));
  EXPECT_EQ(::nolm::json::from_json<ToolCallStatus>(json("in_progress")).value(),
            ToolCallStatus::InProgress);
  EXPECT_EQ(::nolm::json::from_json<ToolCallStatus>(json("cancelled")).value(),
            ToolCallStatus::Unknown);
  EXPECT_FALSE(::nolm::json::from_json<ToolCallStatus>(json(1)));
}

}  // namespace
}  // namespace nolm::codex
