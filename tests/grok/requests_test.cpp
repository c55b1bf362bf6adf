// The cards of grok's permission, plan and question requests, and the
// exact results each answer sends back.
#include "harness/grok/requests.h"

#include <gtest/gtest.h>

namespace nolm::grok {
namespace {

using nlohmann::json;

// Turns grok's request params into what the user is shown and into the exact JSON sent back for
// each choice. A permission or plan request gives an offer, which pairs the visible options with a
// pending entry; that entry maps an option id to its decision and keeps the request id to reply
// to. Questions have no such map and build their reply from the answers. This helper reads params
// that should be valid, and on a failed read reports it and returns an empty request so the
// calling test can continue.
PermissionRequest request(const json& params) {
  auto read = nolm::json::from_json<PermissionRequest>(params);
  EXPECT_TRUE(read) << params.dump();
  return read ? *read : PermissionRequest{};
}

std::vector<std::string> ids(const PermissionOffer& offer) {
  std::vector<std::string> out;
  for (const auto& o : offer.options) out.push_back(o.id);
  return out;
}

// Choices are ordered by kind, not by arrival: reject, always, once goes in and once, always,
// reject comes out. A kind that is not recognised is dropped, and if nothing left denies, a
// "grok-cancelled" choice is added, so the user can refuse even when grok offered no choices.
TEST(GrokPermissionTest, ChoicesAreSortedAndDenyIsAddedWhenNoneDenies) {
  struct Case {
    json options;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {json::array({{{"optionId", "r"}, {"name", "No"}, {"kind", "reject_once"}},
                    {{"optionId", "a"}, {"name", "Always"}, {"kind", "allow_always"}},
                    {{"optionId", "o"}, {"name", "Once"}, {"kind", "allow_once"}}}),
       {"grok-o", "grok-a", "grok-r"}},
      {json::array({{{"optionId", "o"}, {"kind", "allow_once"}}}), {"grok-o", "grok-cancelled"}},
      {json::array(), {"grok-cancelled"}},
      {json::array({{{"optionId", "x"}, {"kind", "allow_sometimes"}}}), {"grok-cancelled"}},
  };
  for (const auto& c : cases) {
    auto offer = grok_permission_pending(request({{"options", c.options}}), 17);
    EXPECT_EQ(ids(offer), c.shown) << c.options.dump();
    // The JSON-RPC id is kept with the pending entry, since the answer is sent later and must name
    // the request it belongs to.
    EXPECT_EQ(offer.pending.reply_ref, json(17));
  }
  auto offer = grok_permission_pending(
      request({{"options", {{{"optionId", "o"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}), 3);
  EXPECT_EQ(offer.options[1].label, "Deny");
  EXPECT_EQ(offer.options[1].behavior, records::PermissionBehavior::Deny);
  // The "grok-" prefix belongs to the card. Grok gets back its own id, so choosing "grok-o" sends
  // "o".
  EXPECT_EQ(offer.pending.options.at("grok-o").decision,
            (json{{"outcome", {{"outcome", "selected"}, {"optionId", "o"}}}}));
  // The added choice has no option id of grok's to return, so it sends the "cancelled" outcome
  // instead of "selected".
  EXPECT_EQ(offer.pending.options.at("grok-cancelled").decision,
            (json{{"outcome", {{"outcome", "cancelled"}}}}));
}

// The id is what a decision sends back, so a choice without one could not be answered. Null
// options are rejected too, although leaving the key out is accepted.
TEST(GrokPermissionTest, AChoiceWithoutAnIdMakesTheRequestUnreadable) {
  EXPECT_FALSE(
      nolm::json::from_json<PermissionRequest>(json{{"options", {{{"kind", "allow_once"}}}}}));
  EXPECT_FALSE(nolm::json::from_json<PermissionRequest>(json(5)));
  EXPECT_FALSE(nolm::json::from_json<PermissionRequest>(json{{"options", nullptr}}));
}

// The positions are tool call then options, and for a choice id, name, kind. Reordering the
// members of these types would therefore change what an array means, with no field name to reveal
// it.
TEST(GrokPermissionTest, ParamsAndChoicesAlsoReadAsArraysInMemberOrder) {
  auto in_array = [](json choice) {
    return json::array({json::object(), json::array({std::move(choice)})});
  };
  auto full =
      nolm::json::from_json<PermissionRequest>(in_array(json::array({"o", "Allow", "allow_once"})));
  ASSERT_TRUE(full) << full.error().to_string();
  auto offer = grok_permission_pending(*full, 1);
  EXPECT_EQ(ids(offer), (std::vector<std::string>{"grok-o", "grok-cancelled"}));
  EXPECT_EQ(offer.options[0].label, "Allow");
  // Missing trailing members take their defaults; the id may not be left off.
  auto short_choice = nolm::json::from_json<PermissionRequest>(in_array(json::array({"o"})));
  ASSERT_TRUE(short_choice);
  EXPECT_EQ(short_choice->options[0].option_id, "o");
  EXPECT_EQ(short_choice->options[0].kind, "");
  EXPECT_FALSE(nolm::json::from_json<PermissionRequest>(in_array(json::array())));
  // A fourth element has no member to go to and makes the read fail; it is not silently dropped.
  EXPECT_FALSE(
      nolm::json::from_json<PermissionRequest>(in_array(json::array({"o", "A", "allow_once", 1}))));
}

// The title is the command if there is one, otherwise the file path, while the blocked path is
// looked for separately: "ls" with path "/w" gives title "ls" and path "/w". The tool name comes
// from grok's metadata and is "tool" when that is absent.
TEST(GrokPermissionTest, TheCardTakesItsTitleAndPathFromTheInput) {
  struct Case {
    json tool_call;
    std::string tool;
    std::optional<std::string> title;
    std::optional<std::string> path;
    json input;
  };
  const std::vector<Case> cases = {
      {{{"toolCallId", "t"}, {"rawInput", {{"command", "ls"}, {"path", "/w"}}}},
       "tool",
       "ls",
       "/w",
       {{"command", "ls"}, {"path", "/w"}}},
      {{{"rawInput", {{"file_path", 5}, {"path", "/w"}}}},
       "tool",
       std::nullopt,
       std::nullopt,
       {{"file_path", 5}, {"path", "/w"}}},
      {{{"rawInput", {{"file_path", "/a"}, {"path", "/b"}}},
        {"_meta", {{"x.ai/tool", {{"name", "write"}, {"kind", "edit"}}}}}},
       "write",
       "/a",
       "/a",
       {{"file_path", "/a"}, {"path", "/b"}}},
      {json::object(), "tool", std::nullopt, std::nullopt, json::object()},
      {{{"rawInput", nullptr}, {"_meta", nullptr}}, "tool", std::nullopt, std::nullopt,
       json::object()},
  };
  for (const auto& c : cases) {
    auto req = request({{"toolCall", c.tool_call}});
    auto card = grok_permission_card(req, "key", {});
    EXPECT_EQ(card.tool_name, c.tool) << c.tool_call.dump();
    EXPECT_EQ(card.title, c.title) << c.tool_call.dump();
    EXPECT_EQ(card.blocked_path, c.path) << c.tool_call.dump();
    EXPECT_EQ(card.input, c.input);
    EXPECT_EQ(card.request_id, "key");
  }
}

// An empty plan still produces a full card with both choices. The ids on the card must be the keys
// of the pending map, because that is how the user's choice finds its decision.
TEST(GrokPlanTest, PlansOfferApproveAndKeepPlanning) {
  ExitPlanMode plan{"call-1", ""};
  auto offer = grok_plan_pending(plan, 9);
  auto card = grok_plan_card(plan, "key", offer.options);
  EXPECT_EQ(card.display_name, "Plan");
  EXPECT_EQ(card.title, "Ready to start coding?");
  EXPECT_EQ(card.description, "");
  EXPECT_EQ(card.input, (json{{"plan", ""}}));
  ASSERT_EQ(card.options.size(), 2u);
  EXPECT_EQ(card.options[0].id, "grok-plan-approve");
  EXPECT_EQ(card.options[0].label, "Approve plan");
  EXPECT_EQ(card.options[1].id, "grok-plan-revise");
  EXPECT_EQ(card.options[1].label, "Keep planning");
  EXPECT_EQ(offer.pending.options.at("grok-plan-approve").decision,
            (json{{"outcome", "approved"}}));
  // Keeping on planning is sent as an empty object with no outcome in it, unlike the explicit
  // "approved" above.
  EXPECT_EQ(offer.pending.options.at("grok-plan-revise").decision, json::object());
  EXPECT_EQ(offer.pending.tool_name, "exit_plan_mode");
}

// Options without a description leave it absent, and multi-select is off unless grok asks for it.
// Free text is allowed even though this question lists options.
TEST(GrokQuestionsTest, QuestionsAllowFreeTextAndAnswersGoInNameOrder) {
  auto ask = nolm::json::from_json<AskUserQuestion>(
      json{{"toolCallId", "q"},
           {"questions",
            {{{"question", "Which?"},
              {"options", {{{"label", "A"}, {"description", "first"}}, {{"label", "B"}}}}},
             {{"question", "More?"}, {"multiSelect", true}}}}});
  ASSERT_TRUE(ask);
  auto card = grok_questions_card(*ask, "key");
  ASSERT_EQ(card.questions.size(), 2u);
  EXPECT_FALSE(card.questions[0].multi_select);
  EXPECT_TRUE(card.questions[0].free_text);
  EXPECT_EQ(card.questions[0].options[0].description, "first");
  EXPECT_FALSE(card.questions[0].options[1].description);
  EXPECT_TRUE(card.questions[1].multi_select);
  // The pending entry keeps the questions as shown, and answers to its id.
  auto pending = grok_questions_pending(*ask, 7);
  EXPECT_EQ(pending.tool_name, "ask_user_question");
  EXPECT_EQ(pending.reply_ref, json(7));
  EXPECT_TRUE(pending.options.empty());
  // Compared with the card's own questions, so the stored form cannot drift from what the user
  // saw.
  EXPECT_EQ(pending.form, nolm::json::to_json(card.questions));
  // No answers at all counts as skipping, so an empty map must not be sent as "accepted".
  EXPECT_EQ(grok_questions_reply({}), (json{{"outcome", "skip_interview"}}));
  // Compared as text to fix the key order: "b" is given first but "a" is written first.
  EXPECT_EQ(grok_questions_reply({{"b", "2"}, {"a", "1"}}).dump(),
            R"({"answers":{"a":"1","b":"2"},"outcome":"accepted"})");
}

}  // namespace
}  // namespace nolm::grok
