// The answers offered for a permission request and the exact lines the
// user's choice becomes.

#include <gtest/gtest.h>

#include "harness/claude_code/permissions.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;

// A permission request is built from JSON, turned into an offer by claude_permission_options, and
// the chosen option is then written out as a control_response line. The offer has two halves: the
// options to show, and a pending record that keeps the tool, its input and what each option id
// stands for. The response functions need only that record and the request id, so the tests
// compare their output as exact text. The last test covers the table that holds pending records
// between the request and the answer.
PermissionRequest request_with(const std::string& suggestions, bool suppress = false) {
  json body = {{"tool_name", "Bash"},
               {"input", {{"command", "ls"}}},
               {"tool_use_id", "tu1"},
               {"permission_suggestions", json::parse(suggestions)},
               {"suppress_always_allow_rule", suppress}};
  auto read = nolm::json::from_json<PermissionRequest>(body);
  EXPECT_TRUE(read) << read.error().to_string();
  return read.value_or(PermissionRequest{});
}

// Joining id and label lets one comparison check ids, labels and order together.
std::vector<std::string> ids_and_labels(const PermissionOffer& offer) {
  std::vector<std::string> out;
  for (const auto& o : offer.options) out.push_back(o.id + "|" + o.label);
  return out;
}

// "Allow once" always opens the list and "Deny" closes it. The number in a suggestion id is the
// position in the request, not among the options shown, so skipped suggestions leave gaps. In the
// last case 0, 5, 7 and 8 are skipped and the ids run 1, 2, 3, 4, 6.
TEST(PermissionOptionsTest, OptionsFollowTheSuggestions) {
  // suppress drops suggestions that add an allow rule but not those that change the mode, so in
  // the second case only suggestion_1 is left.
  struct Case {
    std::string suggestions;
    bool suppress;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"[]", false, {"once|Allow once", "deny|Deny"}},
      {R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls *"}],"behavior":"allow","destination":"localSettings"},
           {"type":"setMode","mode":"acceptEdits","destination":"session"}])",
       true,
       {"once|Allow once", "suggestion_1|Accept all edits this session", "deny|Deny"}},
      {R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls *"},{"toolName":"Read"}],"behavior":"allow","destination":"session"}])",
       false,
       {"once|Allow once", "suggestion_0|Always allow ls *, all Read calls", "deny|Deny"}},
      {R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"deny","destination":"session"}])",
       false,
       {"once|Allow once", "suggestion_0|Always deny all Bash calls", "deny|Deny"}},
      {R"([{"type":"addRules","rules":[],"behavior":"allow","destination":"session"},
           {"type":"setMode","mode":"plan","destination":"session"},
           {"type":"setMode","mode":"dontAsk","destination":"session"},
           {"type":"setMode","mode":"bypassPermissions","destination":"session"},
           {"type":"setMode","mode":"auto","destination":"session"},
           {"type":"addDirectories","directories":[],"destination":"session"},
           {"type":"addDirectories","directories":["/a","/b"],"destination":"session"},
           {"type":"removeDirectories","directories":["/a"],"destination":"session"},
           {"type":"replaceRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"session"}])",
       false,
       {"once|Allow once", "suggestion_1|Switch to plan mode",
        "suggestion_2|Don't ask again this session", "suggestion_3|Stop asking this session",
        "suggestion_4|Switch to auto mode", "suggestion_6|Always allow in /a, /b", "deny|Deny"}},
  };
  for (const auto& c : cases) {
    auto offer = claude_permission_options(request_with(c.suggestions, c.suppress));
    EXPECT_EQ(ids_and_labels(offer), c.options) << c.suggestions;
    // The pending record holds exactly the options offered, so a skipped suggestion cannot be
    // chosen by its id.
    EXPECT_EQ(offer.pending.options.size(), c.options.size());
    EXPECT_EQ(offer.pending.tool_use_id, "tu1");
    EXPECT_EQ(offer.pending.tool_name, "Bash");
    // The extra parentheses are for the macro, which would otherwise split its arguments at the
    // comma inside the braces.
    EXPECT_EQ(offer.pending.input, (json{{"command", "ls"}}));
  }
}

// The order of the keys is part of what is checked. The envelope is sorted by key, while a
// suggestion is written back as type, rules, behavior, destination.
TEST(PermissionOptionsTest, ChosenOptionsBecomeExactLines) {
  auto offer = claude_permission_options(request_with(
      R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"deny","destination":"session"},
          {"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls *"}],"behavior":"allow","destination":"localSettings"}])"));
  const auto& p = offer.pending;
  const std::string head = R"({"response":{"request_id":"r9","response":)";
  const std::string tail = R"(,"subtype":"success"},"type":"control_response"})";
  // An allow carries the original input back as updatedInput, even though nothing in it was
  // changed.
  EXPECT_EQ(
      claude_option_response("r9", p, p.options.at("once")),
      head + R"({"behavior":"allow","toolUseID":"tu1","updatedInput":{"command":"ls"}})" + tail);
  EXPECT_EQ(
      claude_option_response("r9", p, p.options.at("deny")),
      head +
          R"({"behavior":"deny","message":"The user denied permission to use Bash.","toolUseID":"tu1"})" +
          tail);
  // A suggestion's own behavior decides the answer. Choosing this deny rule refuses the current
  // call as well, so there is a message and no updatedInput. The ruleContent that was absent in
  // the request is written out as null.
  EXPECT_EQ(
      claude_option_response("r9", p, p.options.at("suggestion_0")),
      head +
          R"({"behavior":"deny","message":"The user denied permission to use Bash.","toolUseID":"tu1","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":null}],"behavior":"deny","destination":"session"}]})" +
          tail);
  // An allow rule does both: it lets this call through with its input and sends the rule along to
  // be kept.
  EXPECT_EQ(
      claude_option_response("r9", p, p.options.at("suggestion_1")),
      head +
          R"({"behavior":"allow","toolUseID":"tu1","updatedInput":{"command":"ls"},"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls *"}],"behavior":"allow","destination":"localSettings"}]})" +
          tail);
  // The automatic refusal is made from the request id and a message alone, so it works for
  // requests that could not be read and has no toolUseID.
  EXPECT_EQ(
      claude_auto_deny_response("r9", "This client cannot answer that request."),
      head + R"({"behavior":"deny","message":"This client cannot answer that request."})" + tail);
}

TEST(PermissionOptionsTest, AnswersGoIntoTheQuestionInput) {
  PendingPermission p;
  p.tool_use_id = "tu2";
  p.tool_name = "AskUserQuestion";
  // An answers field is already present, to show that it is replaced and not merged: "old" appears
  // in none of the lines below.
  p.input = {{"questions", json::array()}, {"answers", {{"old", "x"}}}};
  const std::string head = R"({"response":{"request_id":"q","response":)";
  const std::string tail = R"(,"subtype":"success"},"type":"control_response"})";
  EXPECT_EQ(
      claude_answers_response("q", p, {{"A?", "yes"}, {"B?", "no"}}),
      head +
          R"({"behavior":"allow","toolUseID":"tu2","updatedInput":{"answers":{"A?":"yes","B?":"no"},"questions":[]}})" +
          tail);
  // With no answers given, the field is still written, as an empty object, and the old content is
  // gone.
  EXPECT_EQ(
      claude_answers_response("q", p, {}),
      head +
          R"({"behavior":"allow","toolUseID":"tu2","updatedInput":{"answers":{},"questions":[]}})" +
          tail);
  // An input that is not an object has no place for the answers. It goes back unchanged and the
  // call is still allowed.
  p.input = json::array({1});
  EXPECT_EQ(claude_answers_response("q", p, {{"A?", "yes"}}),
            head + R"({"behavior":"allow","toolUseID":"tu2","updatedInput":[1]})" + tail);
}

// The two entries differ only in tool_use_id, which tells which of them the table kept.
TEST(PermissionOptionsTest, ALaterRequestUnderTheSameIdReplacesTheEntry) {
  PendingPermissions table;
  PendingPermission first;
  first.tool_use_id = "a";
  PendingPermission second;
  second.tool_use_id = "b";
  table.insert("r", first);
  table.insert("r", second);
  auto taken = table.take("r");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->tool_use_id, "b");
  // take removes the entry it returns, so a request can be answered only once.
  EXPECT_FALSE(table.take("r"));
}

}  // namespace
}  // namespace nolm::claude_code
