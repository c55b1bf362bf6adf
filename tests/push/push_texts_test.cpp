// The body line, the question cards and the payload of each kind of event.

#include "push/push_texts.h"

#include <gtest/gtest.h>

#include "records/card_events.h"
#include "records/message_events.h"
#include "records/permission_events.h"
#include "records/turn_events.h"
#include "store/secret_masking.h"

namespace nolm::push {
namespace {

using Json = nlohmann::json;

// The rows fix the order of the work: blank lines are skipped until one holds text, then the marks
// at its start go (heading, list, quote), then bold, code and links inside it are reduced to their
// words. Later lines are dropped. Input made of white space gives an empty string, which the
// payload tests below see replaced by a stock phrase.
TEST(PushBodyText, CleansTheFirstLine) {
  struct Case {
    // A link is unwrapped only when it is complete, so "[a](b" and "[more" come back as they were,
    // while a finished link on the same line is still reduced to its text.
    std::string in, out;
  } cases[] = {
      {"\n## **Fixed** the [login form](pr/12) in `auth`\nmore\n", "Fixed the login form in auth"},
      {"## - > Fixed", "Fixed"},
      {"- done", "done"},
      {"see [docs](x) and [more", "see docs and [more"},
      {"[a](b", "[a](b"},
      {"[a](b) [c](d)!", "a c!"},
      {"  \r\n\t\n  last line \r\n", "last line"},
      {"   \n \n", ""},
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(250, 'a'), std::string(200, 'a') + "\u2026"},
      // Characters, not bytes: 201 two-byte letters are cut at 200.
      {[] {
         // These letters take 402 bytes in UTF-8. A cut counted in bytes would stop after 100 of
         // them and fail the row.
         std::string s;
         for (int i = 0; i < 201; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         // The ellipsis comes on top of the 200 kept letters, so a shortened line is 201
         // characters long.
         for (int i = 0; i < 200; ++i) s += "\u00e9";
         return s + "\u2026";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(push_body_text(c.in), c.out) << c.in;
}

// Labels count up from "o0", so four options give o0 to o3, the list the card test spells out.
records::Question question(std::string text, size_t options, bool multi = false) {
  records::Question q;
  q.question = std::move(text);
  q.multi_select = multi;
  for (size_t i = 0; i < options; ++i) q.options.push_back({.label = "o" + std::to_string(i)});
  return q;
}

// Folds "no push" into the JSON string "none", so one comparison serves both outcomes. A built
// payload is an object and can't equal that string. Looking up a key on "none" throws, so a
// missing push can't pass for an empty field.
Json payload(const records::AgentEventPayload& p, std::optional<std::string_view> text = {}) {
  auto built = push_payload(p, text);
  return built ? *built : Json("none");
}

// The body of a finished turn is its cleaned text if there is any, else a phrase chosen by the
// status: "Done" for success, "Turn failed" for an error.
TEST(PushPayload, FinishedTurns) {
  records::TurnCompleted ok{.status = records::TurnStatus::Success};
  records::TurnCompleted failed{.status = records::TurnStatus::Error};
  EXPECT_EQ(payload(ok, "- done"), Json({{"kind", "done"}, {"body", "done"}}));
  EXPECT_EQ(payload(ok), Json({{"kind", "done"}, {"body", "Done"}}));
  EXPECT_EQ(payload(failed), Json({{"kind", "done"}, {"body", "Turn failed"}}));
  // Text that cleans to nothing counts as no text, so the status phrase is used instead of an
  // empty body.
  EXPECT_EQ(payload(failed, "  \n \n"), Json({{"kind", "done"}, {"body", "Turn failed"}}));
  // A turn that was stopped on purpose sends nothing. Both reasons are tried with success and
  // text, then with an error and no text, to show that the stop reason outranks both.
  for (const char* reason : {"aborted", "aborted_by_user"}) {
    records::TurnCompleted stopped = ok;
    stopped.stop_reason = reason;
    EXPECT_EQ(payload(stopped, "text"), Json("none")) << reason;
    stopped.status = records::TurnStatus::Error;
    EXPECT_EQ(payload(stopped), Json("none")) << reason;
  }
  records::TurnCompleted user = ok;
  // This reason contains "aborted" but isn't one of the two above, so it must still be pushed. A
  // plain substring search would swallow it.
  user.stop_reason = "user_aborted";
  EXPECT_EQ(payload(user, "x"), Json({{"kind", "done"}, {"body", "x"}}));
}

TEST(PushPayload, PermissionRequests) {
  using K = records::PermissionOptionKind;
  records::PermissionRequested asked;
  asked.request_id = "r1";
  asked.tool_name = "Bash";
  // The standing rule comes first and even shares its id with the request, yet "allow" has to be
  // "o1", the first one-time option. A tap on the phone must not grant a lasting rule.
  asked.options = {{.id = "r1", .kind = K::AlwaysRule},
                   {.id = "o1", .kind = K::Once},
                   {.id = "o2", .kind = K::Once},
                   {.id = "d1", .kind = K::Deny}};
  EXPECT_EQ(payload(asked), Json({{"kind", "permission"},
                                  {"body", "Wants to use Bash"},
                                  {"request", "r1"},
                                  {"allow", "o1"},
                                  {"deny", "d1"}}));
  // From here on a stronger source for the body is added while the weaker ones stay set: display
  // name beats tool name, description beats display name, title beats description. The order of
  // these steps is what proves the ranking.
  asked.display_name = "Run command";
  EXPECT_EQ(payload(asked)["body"], "Wants to use Run command");
  asked.description = "## Lists `files`";
  EXPECT_EQ(payload(asked)["body"], "Lists files");
  asked.title = "";  // present, so taken, though empty
  EXPECT_EQ(payload(asked)["body"], "");
  // Neither kind is a one-time grant or a denial, so there is no id to offer. The lookup yields
  // null for a null value and for an absent key alike.
  asked.options = {{.id = "a", .kind = K::AlwaysDirectory}, {.id = "s", .kind = K::SwitchMode}};
  EXPECT_EQ(payload(asked)["allow"], nullptr);
  EXPECT_EQ(payload(asked)["deny"], nullptr);
}

// A card needs a single question with one choice, at most four options and at most 300 characters,
// and a label of 61 characters is already too long. When a limit is passed the push still goes out
// with its body, only without the card.
TEST(PushPayload, QuestionsGetACardOnlyWhenThePhoneCanShowIt) {
  records::QuestionsAsked asked;
  asked.request_id = "q1";
  // The body loses its bold marks, while the card carries the question's text as it was written.
  asked.questions = {question("**Which** one?", 4)};
  asked.questions[0].free_text = true;
  EXPECT_EQ(payload(asked), Json({{"kind", "question"},
                                  {"body", "Which one?"},
                                  {"request", "q1"},
                                  {"question",
                                   {{"text", "**Which** one?"},
                                    {"options", {"o0", "o1", "o2", "o3"}},
                                    {"freeText", true}}}}));

  std::string long_label(61, 'l');
  struct Case {
    const char* what;
    std::vector<records::Question> questions;
    bool card;
  } cases[] = {
      {"five options", {question("q", 5)}, false},
      {"multi-select", {question("q", 2, true)}, false},
      {"300 characters", {question(std::string(300, 'x'), 2)}, true},
      {"301 characters", {question(std::string(301, 'x'), 2)}, false},
      {"two questions", {question("q", 2), question("r", 2)}, false},
      {"a label of 61",
       {[&] {
         auto q = question("q", 1);
         q.options[0].label = long_label;
         return q;
       }()},
       false},
  };
  for (const auto& c : cases) {
    // Only the questions change between rows; the request id stays from above.
    asked.questions = c.questions;
    Json built = payload(asked);
    ASSERT_TRUE(built.is_object()) << c.what;
    EXPECT_EQ(!built["question"].is_null(), c.card) << c.what;
    // The body comes from the first question even when there are two, and it is cut on its own
    // terms: 300 characters earn a card but leave a body of 200 and an ellipsis.
    EXPECT_EQ(built["body"], push_body_text(c.questions[0].question)) << c.what;
  }
  // With no question there is nothing to put in a body, so no push is made.
  asked.questions.clear();
  EXPECT_EQ(payload(asked), Json("none"));
}

TEST(PushPayload, MergeCardsAndOtherEvents) {
  records::MergeCard card;
  // The title is passed on with its marks, unlike the body lines above, and the body is a fixed
  // phrase.
  card.title = "**Fix** [it](x)";
  EXPECT_EQ(payload(card),
            Json({{"kind", "ready"}, {"body", "Ready to merge"}, {"title", "**Fix** [it](x)"}}));
  EXPECT_EQ(payload(records::UserMessage{}), Json("none"));
  EXPECT_EQ(payload(records::AssistantText{}), Json("none"));
  EXPECT_EQ(payload(records::PermissionDecided{}), Json("none"));
}

// What reaches the phone leaves the machine: a known value never does.
TEST(PushPayload, KnownSecretsAreMasked) {
  // The known values outlive this test, so they are cleared at the end. A failed EXPECT doesn't
  // return early, which lets the clean-up still run.
  store::remember_secret_value("hunter2-secret");
  records::TurnCompleted ok{.status = records::TurnStatus::Success};
  EXPECT_EQ(payload(ok, "the key is hunter2-secret")["body"],
            "the key is " + std::string(store::kSecretMask));
  records::QuestionsAsked asked;
  asked.questions = {question("use hunter2-secret?", 2)};
  EXPECT_EQ(payload(asked)["body"], "use " + std::string(store::kSecretMask) + "?");
  store::forget_secret_values_for_tests();
}

}  // namespace
}  // namespace nolm::push
