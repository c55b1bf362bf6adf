// The event sink hands each event to the captures alive on it, in order.

#include "events/event_sink.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nolm::events
