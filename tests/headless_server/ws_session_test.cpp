// A session run through the engine with the fake Claude Code: its events
// reach every WebSocket client of the link, in one order.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/fake_claude_support.h"
#include "engine/send_message.h"
#include "events/event_delivery.h"
#include "headless_server/serve_hub.h"
#include "link_support.h"

namespace nolm::server {
namespace {

using nlohmann::json;

// Runs a single fake Claude turn through the engine and compares what two WebSocket clients read.
// The fixture registers a callback that hands global events to the process-wide ServeHub, and the
// clients read the resulting frames from server_. Both clients connect before send_message runs;
// their agent events are then collected up to turn_completed and compared as raw text.
class WsSession : public engine::testing::FakeClaudeTest {
 protected:
  WsSession() {
    engine::testing::make_repo(home() / "proj");
    ServeHub::global().reset_for_tests();
    events::deliver_global_events_to([](std::string_view name, const json& payload) {
      ServeHub::global().event_frame(name, payload);
    });
  }
  ~WsSession() override {
    // The callback is dropped before the hub is reset, so a late event cannot reach the reset hub
    // through it; server_ is destroyed after this body.
    events::deliver_global_events_to(nullptr);
    ServeHub::global().reset_for_tests();
  }

  // The agent events a client gets, up to the end of the first turn.
  static std::vector<std::string> agent_events_of_one_turn(testing::Client& client) {
    std::vector<std::string> out;
    // The 20 seconds apply to a single read, and an empty read ends the loop, so the list may lack
    // turn_completed.
    while (auto frame = client.read(nullptr, std::chrono::seconds(20))) {
      auto value = json::parse(*frame);
      if (value["event"] != "agent_event") continue;
      out.push_back(*frame);
      if (value["payload"]["payload"]["type"] == "turn_completed") break;
    }
    return out;
  }

  testing::LinkServer server_;
};

TEST_F(WsSession, AClaudeSessionsEventsReachTwoClientsInOneOrder) {
  testing::Client a(server_.port());
  testing::Client b(server_.port(), {{"deflate", true}});
  engine::SendRequest request;
  request.harness = records::HarnessKind::Kind::ClaudeCode;
  request.model = "opus";
  request.session_id = "s1";
  request.prompt = "hello";
  request.project_path = (home() / "proj").string();
  request.is_new_session = true;
  request.sink = &sink();
  auto sent = engine::testing::run(engine::send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();

  auto seen_a = agent_events_of_one_turn(a);
  auto seen_b = agent_events_of_one_turn(b);
  // Two empty lists would compare equal, so this must come first.
  ASSERT_FALSE(seen_a.empty());
  EXPECT_EQ(seen_a, seen_b);
  std::set<std::string> types;
  for (const auto& frame : seen_a) {
    auto value = json::parse(frame);
    EXPECT_EQ(value["payload"]["sessionId"], "s1");
    types.insert(value["payload"]["payload"]["type"]);
    if (value["payload"]["payload"]["type"] == "assistant_text") {
      EXPECT_EQ(value["payload"]["payload"]["text"], "echo: hello");
    }
  }
  EXPECT_TRUE(types.contains("assistant_text"));
  EXPECT_TRUE(types.contains("turn_completed"));
}

}  // namespace
}  // namespace nolm::server
