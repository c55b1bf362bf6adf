// The event sink hands each event to the captures alive on it, in order.

#include "events/event_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_delivery.h"

#include <nlohmann/json.hpp>

namespace nolm::events {
namespace {

TEST(EventSink, CapturesSeeWhatIsEmittedWhileTheyLive) {
  EventSink sink;
  sink.emit("before", nlohmann::json::object());
  std::vector<EmittedEvent> outer_events;
  {
    EventCapture outer(sink);
    {
      EventCapture inner(sink);
      sink.emit("session_deleted", {{"sessionId", "s1"}});
      ASSERT_EQ(inner.events().size(), 1u);
    }
    sink.emit("session_status", {{"status", "idle"}, {"modified", nullptr}, {"sessionId", "s1"}});
    outer_events = outer.events();
  }
  ASSERT_EQ(outer_events.size(), 2u);
  EXPECT_EQ(outer_events[0].name, "session_deleted");
  EXPECT_EQ(outer_events[1].payload, R"({"modified":null,"sessionId":"s1","status":"idle"})");

  EventCapture global;  // the process-wide sink is a sink like any other
  EventSink::global().emit("x", 1);
  EXPECT_EQ(global.events().size(), 1u);
}

// Recording skips building a payload no one would receive: the sink must
// count as heard whenever a capture lives or the delivery is set.
// A payload emitted as text keeps its key order, for the captures and the
// text delivery; without a text delivery the value goes to the delivery.
TEST(EventSink, ATextPayloadKeepsItsKeyOrder) {
  const std::string text = R"({"key":"t","code":"KeyT","accel":true})";
  {
    EventSink sink;
    EventCapture capture(sink);
    sink.emit_text("cef_key", text);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].payload, text);
  }
  std::vector<std::string> as_values, as_texts;
  deliver_global_events_to([&](std::string_view, const nlohmann::json& payload) {
    as_values.push_back(payload.dump());
  });
  EventSink::global().emit_text("cef_key", text);
  deliver_global_texts_to(
      [&](std::string_view, const std::string& payload) { as_texts.push_back(payload); });
  EventSink::global().emit_text("cef_key", text);
  deliver_global_texts_to(nullptr);
  deliver_global_events_to(nullptr);
  EXPECT_EQ(as_values, std::vector<std::string>{R"({"accel":true,"code":"KeyT","key":"t"})"});
  EXPECT_EQ(as_texts, std::vector<std::string>{text});
}

TEST(EventSink, IsHeardWhileACaptureLivesOrTheDeliveryIsSet) {
  EventSink sink;
  EXPECT_FALSE(heard(sink));
  EXPECT_FALSE(heard(EventSink::global()));
  {
    EventCapture capture(sink);
    EXPECT_TRUE(heard(sink));
  }
  EXPECT_FALSE(heard(sink));

  std::vector<std::string> delivered;
  deliver_global_events_to(
      [&](std::string_view name, const nlohmann::json&) { delivered.emplace_back(name); });
  EXPECT_TRUE(heard(EventSink::global()));
  EXPECT_FALSE(heard(sink));  // the delivery is the process-wide sink's only
  EventSink::global().emit("agent_event", 1);
  deliver_global_events_to(nullptr);
  EXPECT_FALSE(heard(EventSink::global()));
  EXPECT_EQ(delivered, std::vector<std::string>{"agent_event"});
}

}  // namespace
}  // namespace nolm::events
