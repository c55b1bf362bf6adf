// Masking remembered secret values in agent event payloads.

#include "secrets/secret_masking.h"

#include <gtest/gtest.h>

#include "records/agent_event.h"

namespace nolm::secrets {
namespace {

using records::AgentEvent;

// Parses a whole event line around a given payload, masks it, and compares the payload as written
// back. Remembered values are shared by the whole process, so the fixture forgets them around each
// test. A test remembers values first and masks afterwards, since masking replaces just what is
// known by then.
AgentEvent event_with(std::string_view payload_json) {
  std::string line =
      R"({"id":"e1","sessionId":"s1","harness":"codex","seq":0,"ts":"t","payload":)" +
      std::string(payload_json) + "}";
  auto event = records::read_agent_event(line);
  EXPECT_TRUE(event.has_value()) << event.error();
  return event.value_or(AgentEvent{});
}

std::string payload_text(const AgentEvent& e) {
  return records::write_agent_event_payload(e.payload);
}

const std::string kMask(kSecretMask);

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
  remember_secret_value("other-value");
  mask_known_secrets(e);
  EXPECT_EQ(payload_text(e), before);
}

TEST_F(SecretMasking, ShortValuesAreNeverMaskedAndDuplicatesCountOnce) {
  remember_secret_value("abcde");
  remember_secret_value("abcdef");
  remember_secret_value("abcdef");
  // Five characters are too few to mask and six are enough. Matching ignores word ends, so
  // "abcdefg" becomes the mask followed by "g".
  auto m = mask_secret_values("abcde abcdef abcdefg");
  EXPECT_TRUE(m.changed);
  EXPECT_EQ(m.text, "abcde " + kMask + " " + kMask + "g");
}

TEST_F(SecretMasking, MasksPlainAndEscapedFormsInPayloadOnly) {
  remember_secret_value("s3cr3t-token");
  remember_secret_value("pa\"ss\nword");
  // In this raw string \" and \n are JSON escapes, so the parsed text holds the same quote and
  // line break as the remembered value.
  auto e = event_with(
      R"({"type":"tool_call_completed","callId":"c1","result":{"text":"token=s3cr3t-token and pa\"ss\nword","isError":false,"structured":null,"exitCode":null,"durationMs":null}})");
  e.session_id = "s3cr3t-token";
  mask_known_secrets(e);
  EXPECT_EQ(e.session_id, "s3cr3t-token");
  const auto& done = std::get<records::ToolCallCompleted>(e.payload);
  EXPECT_EQ(done.result.text, "token=" + kMask + " and " + kMask);
}

TEST_F(SecretMasking, PayloadBrokenByMaskingKeepsNoValue) {
  // A value that spans JSON structure cannot be replaced inside a string.
  remember_secret_value("null,\"text\"");
  auto e = event_with(R"({"type":"assistant_text","block":null,"text":"x"})");
  // The value matches from one field's null into the next field's key, so replacing it breaks the
  // JSON and the payload falls back to the unrecognized type.
  mask_known_secrets(e);
  EXPECT_EQ(payload_text(e), R"({"type":"unrecognized"})");
}

}  // namespace
}  // namespace nolm::secrets
