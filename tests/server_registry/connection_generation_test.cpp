// A restarted or switched-off entry's old connection task runs on until its
// posted abort lands: what it writes of the entry then is dropped, while the
// current task's writes and those made outside any task go through.
#include <gtest/gtest.h>

#include <future>

#include "events/event_sink.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "server_registry/registry.h"

namespace nolm::servers {
namespace {

// A connection task that writes the entry's state once let go: connecting,
// at a stage. (A disconnection with an error would start the network
// check, which could still run as the test program ends.)
asio::awaitable<void> write_when_let_go(runtime::OneshotReceiver<int> gate, ConnectStage stage,
                                        std::shared_ptr<std::promise<void>> done) {
  (void)co_await gate.recv();
  set_server_state("m", ServerStatus::Connecting, stage, std::nullopt, std::nullopt);
  done->set_value();
}

std::optional<ConnectStage> stage_of_m() {
  auto lock = servers_lock();
  return find_entry("m")->stage;
}

TEST(ConnectionGenerations, AnOldTasksWriteAfterARestartIsDroppedTheCurrentOnesIsKept) {
  events::EventSink sink;
  install_event_sink(&sink);
  {
    auto lock = servers_lock();
    ServerEntry e;
    e.config.id = "m";
    e.config.name = "m";
    e.config.url = "ws://127.0.0.1:9";
    e.config.off = true;  // no connection task of its own
    e.generation = 1;
    servers_table().push_back(std::move(e));
  }
  struct Case {
    const char* what;
    bool restart_first;  // the entry moves on while the task waits
    std::optional<ConnectStage> seen;
  };
  for (const Case& c : std::vector<Case>{
           {"restarted under the task", true, std::nullopt},
           {"the task still current", false, ConnectStage::Starting},
       }) {
    auto [gate, opened] = runtime::make_oneshot<int>();
    auto done = std::make_shared<std::promise<void>>();
    std::uint64_t generation = 0;
    {
      auto lock = servers_lock();
      generation = find_entry("m")->generation;
    }
    auto task = TaskHandle::spawn_connection(
        write_when_let_go(std::move(opened),
                          c.restart_first ? ConnectStage::Connecting : ConnectStage::Starting,
                          done),
        "m", generation);
    if (c.restart_first) {
      // The restart: its abort is posted to the task, which has not seen it.
      auto lock = servers_lock();
      stop_server_connection(*find_entry("m"));
    }
    gate.send(1);
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << c.what;
    EXPECT_EQ(stage_of_m(), c.seen) << c.what;
  }
  // A write outside every connection task (a command of the window) is kept.
  set_server_state("m", ServerStatus::Connecting, ConnectStage::Finding, std::nullopt,
                   std::nullopt);
  EXPECT_EQ(stage_of_m(), ConnectStage::Finding);
  reset_registry_for_tests();
  install_event_sink(nullptr);
}

}  // namespace
}  // namespace nolm::servers
