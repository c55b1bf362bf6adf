// The desktop app's link to its own server, against a real nolm-serve: the
// wait for "local", unknown ids, tickets, pushed events and the calls the
// server forwards to the app.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "commands/desktop/desktop_table.h"
#include "runtime/runtime.h"
#include "desktop/link/local_link.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::desktop_link {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::start_program;
using nolm::testing::TempDir;

std::future<CallResult> call_later(std::string id, std::string cmd, json args,
                                   std::optional<std::string> ticket = std::nullopt) {
  auto done = std::make_shared<std::promise<CallResult>>();
  auto future = done->get_future();
  asio::co_spawn(
      runtime::Runtime::global().executor(),
      [](std::string id, std::string cmd, json args, std::optional<std::string> ticket,
         std::shared_ptr<std::promise<CallResult>> done) -> asio::awaitable<void> {
        done->set_value(co_await call_server(std::move(id), std::move(cmd), std::move(args),
                                             std::move(ticket)));
      }(std::move(id), std::move(cmd), std::move(args), std::move(ticket), done),
      asio::detached);
  return future;
}

CallResult call_now(std::string id, std::string cmd, json args,
                    std::optional<std::string> ticket = std::nullopt) {
  auto future = call_later(std::move(id), std::move(cmd), std::move(args), std::move(ticket));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected(json("no answer in the test's time"));
  return future.get();
}

class Window : public commands::DesktopWindow {
 public:
  void set_urgent(bool) override {}
  std::optional<double> idle_seconds() override { return std::nullopt; }
  bool has_focus() override { return true; }
  void raise() override { ++raised; }
  void allow_asset(std::string) override {}
  void exit_app(int) override {}
  void emit(std::string event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  std::atomic<int> raised{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(LocalLink, CallsWaitForTheServerAndAreMatchedByIdAndTicket) {
  TempDir scratch;
  fs::path data = scratch / "data";
  // Shared with the emitter: the link's task may still emit (the server's
  // end, a reconnect) from a runtime thread after the test has returned.
  struct Emitted {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
  };
  auto emitted = std::make_shared<Emitted>();
  set_event_emitter([emitted](std::string event, std::string payload) {
    std::lock_guard lock(emitted->mutex);
    emitted->events.emplace_back(event, payload);
  });
  static Window window;  // reached from runtime threads, which may outlive the test
  commands::install_desktop_window(&window);

  // Nobody keeps the link yet: "local" waits out its limit.
  set_local_wait({std::chrono::milliseconds(300), std::chrono::milliseconds(20)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call_now("local", "list_projects", nullptr),
            CallResult(std::unexpected(json("This machine is not connected"))));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(call_now("x", "list_projects", nullptr),
            CallResult(std::unexpected(json("no server named x"))));

  // A call made before the server is up answers once the link opens.
  set_local_wait({std::chrono::seconds(20), std::chrono::milliseconds(100)});
  runtime::Runtime::global().spawn(keep_local_server(data, &commands::run_app_call));
  auto early = call_later("local", "list_projects", json::object());
  Program server = start_program("nolm-serve", {}, environment_with({{"NOLM_HOME", data.string()}}),
                                 scratch / "serve.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  ASSERT_EQ(early.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(early.get(), CallResult(json::array()));
  {
    std::lock_guard lock(emitted->mutex);
    bool connected = false;
    for (auto& [event, payload] : emitted->events) {
      if (event == "local_server_changed" && json::parse(payload)["status"] == "connected")
        connected = true;
    }
    EXPECT_TRUE(connected);
  }
  EXPECT_EQ(call_now("local", "no_such_command", nullptr),
            CallResult(std::unexpected(json("unknown command no_such_command"))));

  // A ticket cancelled before its call: nothing is sent.
  server_cancel("t-before");
  EXPECT_EQ(call_now("local", "list_projects", nullptr, "t-before"),
            CallResult(std::unexpected(json("cancelled"))));
  // One cancelled while it waits: the server is paused, so no answer can
  // come first.
  ASSERT_TRUE(server.pause());
  auto waiting = call_later("local", "list_projects", nullptr, "t-during");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  server_cancel("t-during");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CallResult(std::unexpected(json("cancelled"))));
  server.resume();
  EXPECT_EQ(call_now("local", "list_projects", nullptr, "t-after"), CallResult(json::array()));

  // A client of the server asks the app: the shown session, and showing one.
  commands::store_app_selection("s-shown");
  std::string token = nolm::testing::slurp(data / "serve-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto port = std::stoi(nolm::testing::slurp(data / "serve-port"));
  auto frames = nolm::testing::call_together(
      static_cast<std::uint16_t>(port), token,
      {{"selected_session", nullptr}, {"show_session", {{"sessionId", "s9"}}}}, scratch / "plan");
  std::map<int, json> answers;
  for (auto& f : frames) {
    if (f.is_object() && f.contains("id") && f["id"].is_number()) answers[f["id"].get<int>()] = f;
  }
  EXPECT_EQ(answers[1].value("ok", json("missing")), json("s-shown")) << answers[1].dump();
  EXPECT_EQ(answers[2].value("ok", json("missing")), json()) << answers[2].dump();
  EXPECT_EQ(window.raised.load(), 1);
  {
    std::lock_guard lock(window.mutex);
    ASSERT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].first, "notification_activated");
    EXPECT_EQ(window.events[0].second, "\"s9\"");
  }
  server.stop();
  commands::install_desktop_window(nullptr);
  set_event_emitter(nullptr);
}

}  // namespace
}  // namespace nolm::desktop_link
