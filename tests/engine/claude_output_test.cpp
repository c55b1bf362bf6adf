// The least reader of Claude Code's output: which lines become events and
// which go to the parse-failure log (reading goes on after either).

#include "engine/claude_output.h"

#include <gtest/gtest.h>

namespace nolm::engine {
namespace {

TEST(ClaudeOutputTest, LinesMapToEventsNothingOrAParseFailure) {
  const std::string bad_utf8 =
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
      "\"text\",\"text\":\"\xff\xfe\"}]}}";
  for (const std::string& line : {std::string("this line is not json"), bad_utf8}) {
    EXPECT_FALSE(map_claude_line(line)) << line;
  }
  auto none = map_claude_line(R"(["not", "an object"])");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = map_claude_line(R"({"type":"assistant","message":{"content":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  auto text = map_claude_line(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]}})");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(std::get<records::AssistantText>(**text).text, "ab");

  auto failed = map_claude_line(R"({"type":"result","subtype":"error_max_turns","is_error":true})");
  ASSERT_TRUE(failed && *failed);
  const auto& done = std::get<records::TurnCompleted>(**failed);
  EXPECT_EQ(done.status, records::TurnStatus::Error);
  EXPECT_EQ(done.stop_reason, "error_max_turns");
}

}  // namespace
}  // namespace nolm::engine
