// A call to a server waits for its answer for as long as the link holds: only
// a limit the caller gives ends it sooner, with a text that names the server,
// and a link that ends fails the calls still waiting on it.
#include <gtest/gtest.h>

#include <future>

#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "server_registry/link_queue.h"
#include "server_registry/registry.h"

namespace nolm::servers {
namespace {

TEST(CallLimit, OnlyAGivenLimitEndsACallAndALinkThatEndsFailsTheRest) {
  events::EventSink sink;
  install_event_sink(&sink);
  std::optional<LinkReceiver> receiver;
  {
    auto lock = servers_lock();
    ServerEntry e;
    e.config.id = "quiet";
    e.config.name = "Quiet box";
    e.config.url = "ws://127.0.0.1:9";
    e.config.off = true;
    auto queue = make_link_queue();
    e.sender.emplace(std::move(queue.first));
    receiver.emplace(std::move(queue.second));
    servers_table().push_back(std::move(e));
  }
  auto unlimited = std::async(std::launch::async, [] {
    return runtime::block_on(call_server("quiet", "download_model", nullptr));
  });
  // Its frame went out: the call is waiting on the link.
  auto sent = runtime::block_on(receiver->next());
  ASSERT_TRUE(sent && *sent);
  EXPECT_NE((**sent).find("\"download_model\""), std::string::npos) << **sent;

  auto limited = std::async(std::launch::async, [] {
    return runtime::block_on(call_server("quiet", "live_state", nullptr, std::nullopt,
                                         std::chrono::milliseconds(50)));  // small, under test
  });
  ASSERT_EQ(limited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Reply ended = limited.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Quiet box did not answer in time");
  EXPECT_EQ(unlimited.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a call given no limit ended before its link did";

  {
    auto lock = servers_lock();
    fail_waiting_calls(*find_entry("quiet"));
  }
  ASSERT_EQ(unlimited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Reply lost = unlimited.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "lost the connection to Quiet box");
  reset_registry_for_tests();
  install_event_sink(nullptr);
}

TEST(CallFrame, HoldsArgsCmdAndIdInByteOrderWithIdsCountingUp) {
  auto [first, text] = server_call_frame("echo", json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(text, R"({"args":{"a":"x","b":1},"cmd":"echo","id":)" + std::to_string(first) + "}");
  auto [second, bare] = server_call_frame("bare", nullptr);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(bare, R"({"args":null,"cmd":"bare","id":)" + std::to_string(second) + "}");
}

}  // namespace
}  // namespace nolm::servers
