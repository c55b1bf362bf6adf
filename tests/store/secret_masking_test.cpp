// Masking remembered secret values in agent event payloads.

#include "store/secret_masking.h"

#include <gtest/gtest.h>

#include "records/agent_event.h"

namespace nolm::store {
namespace {

using records::AgentEvent;

// Checks that remembered values are replaced by the mask in whole texts, in event payloads and in
// text that arrives in pieces. Remembered values and held pieces live outside the test objects,
// behind free functions, so a value has to be remembered before the call that should mask it and
// forgotten before the next case. Events are parsed from a JSON line, masked in place, and then
// either written back as payload text or read as a typed payload.
AgentEvent event_with(std::string_view payload_json) {
  std::string line =
      R"({"id":"e1","sessionId":"s1","harness":"codex","seq":0,"ts":"t","payload":)" +
      std::string(payload_json) + "}";
  auto event = records::read_agent_event(line);
  EXPECT_TRUE(event.has_value()) << event.error();
  return event.value_or(AgentEvent{});
}

// Writes the payload alone, so comparisons made with it say nothing about the fields around it,
// such as the session id.
std::string payload_text(const AgentEvent& e) {
  return records::write_agent_event_payload(e.payload);
}

const std::string kMask(kSecretMask);

// Clearing before and after each test keeps values from leaking in from an earlier test or out to
// a later one.
class SecretMasking : public ::testing::Test {
 protected:
  void SetUp() override { forget_secret_values_for_tests(); }
  void TearDown() override { forget_secret_values_for_tests(); }
};

TEST_F(SecretMasking, NothingRememberedLeavesPayloadAsWritten) {
  // Key order and number forms survive when nothing is replaced.
  auto e = event_with(R"({"type":"assistant_text","text":"hunter22","block":null})");
  std::string before = payload_text(e);
  mask_known_secrets(e);
  EXPECT_EQ(payload_text(e), before);
  // The second pass has a value to look for but no match, which must leave the payload just as
  // unchanged as having no values at all.
  remember_secret_value("other-value");
  mask_known_secrets(e);
  EXPECT_EQ(payload_text(e), before);
}

TEST_F(SecretMasking, ShortValuesAreNeverMaskedAndDuplicatesCountOnce) {
  // Five characters are too short to be masked, while six are enough. A match does not need word
  // borders: "abcdefg" becomes the mask followed by "g".
  remember_secret_value("abcde");
  remember_secret_value("abcdef");
  remember_secret_value("abcdef");
  auto m = mask_secret_values("abcde abcdef abcdefg");
  EXPECT_TRUE(m.changed);
  EXPECT_EQ(m.text, "abcde " + kMask + " " + kMask + "g");
}

TEST_F(SecretMasking, MasksPlainAndEscapedFormsInPayloadOnly) {
  remember_secret_value("s3cr3t-token");
  // This value holds a real quote and a real line feed. In the payload JSON both appear as
  // escapes, so the value has to be found in its escaped form as well.
  remember_secret_value("pa\"ss\nword");
  auto e = event_with(
      R"({"type":"tool_call_completed","callId":"c1","result":{"text":"token=s3cr3t-token and pa\"ss\nword","isError":false,"structured":null,"exitCode":null,"durationMs":null}})");
  // The session id is set to a remembered value on purpose: fields outside the payload must come
  // through unmasked, even on an exact match.
  e.session_id = "s3cr3t-token";
  mask_known_secrets(e);
  EXPECT_EQ(e.session_id, "s3cr3t-token");
  const auto& done = std::get<records::ToolCallCompleted>(e.payload);
  EXPECT_EQ(done.result.text, "token=" + kMask + " and " + kMask);
}

TEST_F(SecretMasking, ALongerValueIsMaskedWholeWhateverTheOrderRemembered) {
  struct Case {
    std::vector<std::string> remembered;
    std::string text;
    std::string masked;
  };
  // Masking "abcdef" first would leave "-tail-of-token" readable, so the longer value has to win
  // in either order of remembering. The last case has the shorter value at the end of the longer
  // one instead of at its start.
  const std::vector<Case> cases = {
      {{"abcdef", "abcdef-tail-of-token"},
       "token=abcdef-tail-of-token end",
       "token=" + kMask + " end"},
      {{"abcdef-tail-of-token", "abcdef"},
       "token=abcdef-tail-of-token end",
       "token=" + kMask + " end"},
      {{"abcdef", "abcdef-tail-of-token"},
       "abcdef and abcdef-tail-of-token",
       kMask + " and " + kMask},
      {{"tail-of-token", "abcdef-tail-of-token"}, "x abcdef-tail-of-token", "x " + kMask},
  };
  for (const auto& c : cases) {
    // The fixture clears only once per test, so each case has to drop the values of the one before
    // it.
    forget_secret_values_for_tests();
    for (const auto& value : c.remembered) remember_secret_value(value);
    EXPECT_EQ(mask_secret_values(c.text).text, c.masked) << c.text;
  }
}

TEST_F(SecretMasking, StreamedPiecesHoldBackOnlyWhatCouldBeginAValue) {
  remember_secret_value("hunter2-secret");
  remember_secret_value("pa\"ss-word");
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> shown;  // per piece, then what the block's end gives
  };
  // In the first case "hun" could begin "hunter2-secret", so only "key " is shown; the next piece
  // completes the value and gives the mask and " done". In the third, "hunt" is released once
  // "ing" rules the value out, but the final "p" is held because it could begin the second value.
  // The block's end then gives it back.
  const std::vector<Case> cases = {
      {{"key hun", "ter2-secret done"}, {"key ", kMask + " done", ""}},
      {{"key h", "u", "nter2-secr", "et"}, {"key ", "", "", kMask, ""}},
      {{"a hunt", "ing trip"}, {"a ", "hunting tri", "p"}},
      {{"ends with hunter2"}, {"ends with ", "hunter2"}},
      {{"plain", " text"}, {"plain", " text", ""}},
      // The JSON form of a value, as a tool's input streams it.
      {{R"({"p":"pa\)", R"("ss-word"})"}, {R"({"p":")", kMask + R"("})", ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The index gives each case its own block, so text held for one case cannot run into the next.
    const std::string block = "s1\nm\n" + std::to_string(i);
    std::vector<std::string> shown;
    for (const auto& piece : cases[i].pieces) shown.push_back(mask_streamed_piece(block, piece));
    shown.push_back(take_held_piece(block));
    EXPECT_EQ(shown, cases[i].shown);
  }
  // Blocks are held apart, and a finished turn forgets its session's blocks.
  EXPECT_EQ(mask_streamed_piece("s1\na", "x hunter"), "x ");
  EXPECT_EQ(mask_streamed_piece("s2\na", "y hunter"), "y ");
  forget_held_pieces("s1\n");
  EXPECT_EQ(take_held_piece("s1\na"), "");
  EXPECT_EQ(take_held_piece("s2\na"), "hunter");
}

TEST_F(SecretMasking, PayloadBrokenByMaskingKeepsNoValue) {
  // A value that spans JSON structure cannot be replaced inside a string.
  remember_secret_value("null,\"text\"");
  auto e = event_with(R"({"type":"assistant_text","block":null,"text":"x"})");
  // The value matches from the null across the comma into the next key, and replacing it breaks
  // the JSON. The whole payload is then given up for an unrecognized one, so the text "x" is lost
  // as well.
  mask_known_secrets(e);
  EXPECT_EQ(payload_text(e), R"({"type":"unrecognized"})");
}

}  // namespace
}  // namespace nolm::store
