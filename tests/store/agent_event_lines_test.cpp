// The line form of an event and lists of events as one JSON array.

#include "store/agent_event_lines.h"

#include <gtest/gtest.h>

#include "store/log_support.h"

namespace nolm::store {
namespace {

using testing::assistant_text;
using testing::Line;

TEST(AgentEventLines, OneEventIsOneLineEvenWithLineBreaksInItsText) {
  auto e =
      records::read_agent_event(Line{"a", 3, assistant_text(R"(two\nlines \"quoted\")")}.text());
  ASSERT_TRUE(e);
  std::string line = agent_event_line(*e);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"(two\nlines \"quoted\")"), std::string::npos);
  EXPECT_EQ(records::read_agent_event(line), e);
}

TEST(AgentEventLines, ListsRoundTripAndFailWhole) {
  EXPECT_EQ(serialize_agent_events({}), "[]");
  EXPECT_EQ(read_agent_events("[]").value(), std::vector<records::AgentEvent>{});
  // An unknown payload type is written back as "unrecognized" alone.
  std::string a = Line{"a", 0, R"({"type":"future_thing","extra":[1,{"k":"v"}]})"}.text();
  std::string b = Line{"b", 1, assistant_text("x")}.text();
  auto list = read_agent_events("[" + a + ", " + b + "]");
  ASSERT_TRUE(list) << list.error();
  const std::string unrecognized = Line{"a", 0, R"({"type":"unrecognized"})"}.text();
  EXPECT_EQ(serialize_agent_events(*list), "[" + unrecognized + "," + b + "]");

  auto bad = read_agent_events("[" + a + R"(,{"id":"c"}])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("missing field `sessionId`")) << bad.error();
  EXPECT_FALSE(read_agent_events(a));  // one event is not a list
}

}  // namespace
}  // namespace nolm::store
