// A call to a server whose link stays up but which never answers ends at
// the registry's call limit with a text that names the server.
#include <gtest/gtest.h>

#include <future>

#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "servers/link_queue.h"
#include "servers/registry.h"

namespace nolm::servers {
namespace {

TEST(CallLimit, ACallNobodyAnswersEndsAtTheLimitNamingTheServer) {
  events::EventSink sink;
  install_event_sink(&sink);
  const RegistryOptions before = registry_options();
  RegistryOptions options = before;
  options.call_limit = std::chrono::milliseconds(50);  // the wait under test, small
  set_registry_options(options);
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
  auto answer = std::async(std::launch::async, [] {
    return runtime::block_on(call_server("quiet", "live_state", nullptr));
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the call waited on with no answer";
  Reply reply = answer.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quiet box did not answer in time");
  set_registry_options(before);
  reset_registry_for_tests();
  install_event_sink(nullptr);
}

}  // namespace
}  // namespace nolm::servers
