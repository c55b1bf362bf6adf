// One canonical line per command and per answer: each reads and writes back
// byte for byte, through the line readers and through held values alike.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "outcome.h"
#include "protocol/request_envelope.h"
#include "support/source_paths.h"

namespace nolm::protocol {
namespace {

// The path starts from the source directory, so the test reads the same fixture wherever it runs.
// Opening is not checked here: an unreadable file gives an empty list, which the size check in the
// first test turns into a failure. `getline` strips each newline, so comparisons with written
// lines add it back.
std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/protocol/fixtures/lines.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProtocolLines, EveryCommandAndAnswerRoundTripsByteForByte) {
  const auto lines = fixture_lines();
  // Together with the two set sizes checked at the end, this proves exactly one line per
  // alternative: the line count equals the sum of both kinds, so a repeated command or answer
  // would leave one of the sets short.
  ASSERT_EQ(lines.size(), kRequestCommands + kResponseAnswers);
  std::set<size_t> commands, answers;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    if (line.starts_with(R"({"v":)")) {
      auto envelope = read_request(line);
      ASSERT_TRUE(envelope) << envelope.error();
      EXPECT_EQ(write_request(*envelope), line + "\n");
      // The fixture carries the number the sender stamps.
      EXPECT_EQ(request_envelope(envelope->request).v, envelope->v);
      commands.insert(envelope->request.index());
      continue;
    }
    auto answer = read_response_line(line);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(write_response(*answer), line + "\n");
    // The same answer is read a second time from a held value, since that is a separate entry
    // point from the line reader and both must give equal results.
    auto held = json::from_str<json::Value>(line);
    ASSERT_TRUE(held);
    auto again = read_response(*held);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again == *answer);
    answers.insert(answer->index());
  }
  EXPECT_EQ(commands.size(), kRequestCommands);
  EXPECT_EQ(answers.size(), kResponseAnswers);
}

TEST(ProtocolLines, RequestsAsValuesCarryTheSameKeysSortedAndReadBack) {
  for (const auto& line : fixture_lines()) {
    if (!line.starts_with(R"({"v":)")) continue;
    SCOPED_TRACE(line);
    auto envelope = read_request(line);
    ASSERT_TRUE(envelope);
    const nlohmann::json value = request_to_value(envelope->request);
    nlohmann::json expected = nlohmann::json::parse(line);
    // `request_to_value` gets the request without its envelope, so the version has to go before
    // the two can be equal. This comparison ignores key order; the next test pins that down.
    expected.erase("v");
    EXPECT_EQ(value, expected);
    auto back = read_nested_request(json::Value::from_json(value));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == envelope->request);
  }
}

// The input has `cmd` before `action` and `role` before `exact`, so an object left unsorted at
// either depth would show in the dumped text.
TEST(ProtocolLines, RequestToValueListsKeysInByteOrderAtEveryDepth) {
  auto envelope = read_request(
      R"({"v":12,"cmd":"on_machine","machine":"studio","request":{"cmd":"browser","sessionId":"s","action":{"action":"click","at":{"by":"role","role":"button","name":"Save","exact":false}}}})");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(
      json::dump(request_to_value(envelope->request)),
      R"({"cmd":"on_machine","machine":"studio","request":{"action":{"action":"click","at":{"by":"role","exact":false,"name":"Save","role":"button"}},"cmd":"browser","sessionId":"s"}})");
  // Written as text, the nested request keeps declaration order.
  json::TextWriter w;
  write_nested_request(w, envelope->request);
  EXPECT_EQ(
      w.take(),
      R"({"cmd":"on_machine","machine":"studio","request":{"cmd":"browser","sessionId":"s","action":{"action":"click","at":{"by":"role","role":"button","name":"Save","exact":false}}}})");
}

}  // namespace
}  // namespace nolm::protocol
