// The link's normal mode on an in-process server: cancels by the JSON text
// of an id, the event feed to several clients, frame compression, the
// admission of a client while events flow, and the drop of a client that
// falls behind.
#include <poll.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "analytics/viewing.h"
#include "app_link/app_hosts.h"
#include "bots/bot_list.h"
#include "dispatch/bodies.h"
#include "dispatch/common_args.h"
#include "dispatch/session_args.h"
#include "dispatch/session_query_args.h"
#include "events/event_delivery.h"
#include "events/event_sink.h"
#include "headless_server/connection.h"
#include "headless_server/serve_hub.h"
#include "json/codec.h"
#include "link_support.h"
#include "records/session_index_item.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::eventually;
namespace websocket = beast::websocket;
using testing::Client;
using testing::LinkServer;

class WsFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    store::forget_data_dir_for_tests();
    ServeHub::global().reset_for_tests();
    events::deliver_global_events_to([](std::string_view name, const json& payload) {
      ServeHub::global().event_frame(name, payload);
    });
  }
  void TearDown() override {
    // The hosts' list is the process's: let the closed connections leave it
    // before the server's runtime stops.
    eventually([] { return app_link::current_host_flag() == json(false); }, 3s);
    events::deliver_global_events_to(nullptr);
    dispatch::unbind_bodies_for_tests();
    ServeHub::global().reset_for_tests();
    store::forget_data_dir_for_tests();
  }
  // A data directory of the test's own, set before the server's threads
  // start: the viewing calls make its sessions folder, which was the user's.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv data_{"NOLM_HOME", home_.path().c_str()};
  LinkServer server_;
};

// get_session_page held open until cancelled, or for `hold` when the
// session id names a number of milliseconds.
void bind_slow_page(std::atomic<int>& finished) {
  ASSERT_TRUE(dispatch::bind_body<dispatch::GetSessionPageArgs>(
      "get_session_page",
      [&finished](dispatch::GetSessionPageArgs args) -> asio::awaitable<std::string> {
        co_await runtime::sleep_for(std::chrono::milliseconds(std::stoi(args.session_id)));
        ++finished;
        co_return args.session_id;
      }));
}

std::string page_call(const json& id, int hold_ms) {
  return json({{"id", id},
               {"cmd", "get_session_page"},
               {"args", {{"sessionId", std::to_string(hold_ms)}, {"before", 0}, {"turns", 0}}}})
      .dump();
}

TEST_F(WsFeed, CancelsACallByTheJsonTextOfItsId) {
  std::atomic<int> finished = 0;
  bind_slow_page(finished);
  Client client(server_.port());
  client.send(page_call(7, 1500));
  client.send(page_call("7", 300));
  std::this_thread::sleep_for(100ms);  // time for both calls to start
  client.send(R"({"cancel":7})");
  auto answer = client.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::parse(*answer)["id"], "7") << *answer;
  // Nothing more comes for the cancelled call, and its body never finished.
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(WsFeed, ANewerCallUnderTheSameIdStaysCancellableWhenTheOlderEnds) {
  std::atomic<int> finished = 0;
  bind_slow_page(finished);
  Client client(server_.port());
  client.send(page_call(9, 200));
  client.send(page_call(9, 1500));
  // The older call ends and answers; the newer one is still running.
  auto first = client.read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "{\"id\":9,\"ok\":\"200\"}");
  client.send(R"({"cancel":9})");
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(WsFeed, TwoClientsGetTheEventsInOneOrder) {
  Client a(server_.port());
  Client b(server_.port());
  EXPECT_EQ(a.live_state, b.live_state);
  constexpr int kEvents = 300;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([t] {
      for (int i = 0; i < kEvents / 3; ++i) {
        events::EventSink::global().emit("agent_event",
                                         {{"sessionId", "s" + std::to_string(t)}, {"n", i}});
      }
    });
  }
  for (auto& e : emitters) e.join();
  std::vector<std::string> seen_a, seen_b;
  for (int i = 0; i < kEvents; ++i) {
    seen_a.push_back(a.read().value_or("(none)"));
    seen_b.push_back(b.read().value_or("(none)"));
  }
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_EQ(std::set<std::string>(seen_a.begin(), seen_a.end()).size(), std::size_t{kEvents});
  EXPECT_EQ(seen_a.front().rfind("{\"event\":\"agent_event\",\"payload\":", 0), 0u);
}

TEST_F(WsFeed, WithDeflateFramesFrom4096BytesGoAsRawDeflate) {
  Client client(server_.port(), {{"deflate", true}});
  // The welcome is never compressed; a short live_state is text.
  EXPECT_EQ(client.welcome.rfind("{\"app\":true", 0), 0u);
  // {"event":"x","payload":"…"} is 26 bytes around the text.
  for (std::size_t size : {4095u, 4096u, 70000u}) {
    events::EventSink::global().emit("x", std::string(size - 26, 'a'));
    bool binary = false;
    auto frame = client.read(&binary);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), size);
    EXPECT_EQ(binary, size >= 4096) << size;
  }
  Client plain(server_.port());
  events::EventSink::global().emit("x", std::string(70000, 'a'));
  bool binary = true;
  EXPECT_EQ(plain.read(&binary)->size(), 70026u);
  EXPECT_FALSE(binary);
}

TEST_F(WsFeed, AClientAdmittedWhileEventsFlowSeesEachOnce) {
  constexpr int kEvents = 4000;
  std::atomic<int> emitted = 0;
  std::atomic<bool> admitted = false;
  // Events flow before, during and after the admission: half of them wait
  // for it, so it always lands amid the stream.
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) {
      if (i == kEvents / 2) {
        eventually([&] { return admitted.load(); }, 1min);
      }
      events::EventSink::global().emit(
          "queue_changed", {{"sessionId", "s" + std::to_string(i)}, {"queued", json::array({i})}});
      emitted = i + 1;
      if (i % 20 == 19) std::this_thread::sleep_for(1ms);
    }
  });
  eventually([&] { return emitted >= 100; }, 1min);
  Client client(server_.port());
  admitted = true;
  emitter.join();
  std::multiset<int> seen;
  // Held in a variable: a range over a member of a temporary would dangle.
  json snapshot = json::parse(client.live_state);
  for (const auto& entry : snapshot["payload"]["queued"]) {
    seen.insert(entry["queued"][0].get<int>());
  }
  std::size_t in_snapshot = seen.size();
  while (seen.size() < static_cast<std::size_t>(kEvents)) {
    auto frame = client.read();
    if (!frame) break;
    seen.insert(json::parse(*frame)["payload"]["queued"][0].get<int>());
  }
  EXPECT_GE(in_snapshot, 100u);
  EXPECT_LE(in_snapshot, static_cast<std::size_t>(kEvents / 2));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents)) << in_snapshot << " in the snapshot";
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kEvents));
}

TEST_F(WsFeed, AClientThatFallsBehindIsDroppedAndStartsAfreshOnReconnecting) {
  ::testing::internal::CaptureStderr();
  {
    Client slow(server_.port());
    Client keeping_up(server_.port());
    // Big frames fill the socket buffers fast; then the feed's own room.
    std::string big(20000, 'b');
    std::atomic<bool> reading = true;
    std::thread reader([&] {
      while (reading) keeping_up.read();
    });
    // Paced, so that the reading client keeps up; the other cannot.
    for (int i = 0; i < 6000; ++i) {
      events::EventSink::global().emit("x", big);
      if (i % 200 == 199) std::this_thread::sleep_for(20ms);
    }
    events::EventSink::global().emit("boat_alerts", {{"alerts", json::array({"after"})}});
    std::this_thread::sleep_for(500ms);  // time for the reading client to take the rest
    reading = false;
    reader.join();
    // The slow one reads what was already on its way, then the link ends.
    int frames = 0;
    while (slow.read()) ++frames;
    EXPECT_LT(frames, 6001);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[serve] client fell "), std::string::npos) << log.substr(0, 500);
  EXPECT_NE(log.find(" events behind; dropping it\n"), std::string::npos);
  EXPECT_EQ(log.find("[serve] client fell ", log.find("[serve] client fell ") + 1),
            std::string::npos)
      << "only the slow client is dropped";
  Client again(server_.port());
  EXPECT_EQ(json::parse(again.live_state)["payload"]["boat"], json::array({"after"}));
}

TEST_F(WsFeed, AClientThatReadsNothingHasFewCallsRunAndIsLetGo) {
  ::testing::internal::CaptureStderr();
  std::atomic<int> started = 0;
  const std::string big(1 << 20, 'a');
  ASSERT_TRUE(dispatch::bind_body<dispatch::GetSessionPageArgs>(
      "get_session_page", [&](dispatch::GetSessionPageArgs) -> asio::awaitable<std::string> {
        ++started;
        co_return big;
      }));
  LinkServer limited({.calls = 4, .bytes = 1 << 20, .patience = 300ms});
  bool dropped = false;
  {
    Client client(limited.port());
    for (int i = 0; i < 300; ++i) client.send(page_call(i, 0));
    // Let go: the server closes its end while the client reads nothing.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
      pollfd look{client.native_handle(), POLLRDHUP, 0};
      ::poll(&look, 1, 50);
      dropped = (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dropped);
  // The four in flight, and what the socket buffers took from the writer
  // (a few MiB on loopback): far from the 300 sent.
  EXPECT_LE(started.load(), 24);
  EXPECT_NE(log.find("[serve] client takes no answers; dropping it\n"), std::string::npos) << log;
  // The server goes on serving others.
  Client other(limited.port());
  other.send(page_call(1, 0));
  auto answer = other.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), big.size() + 16);
}

// The next frame that is not a feed event (a host also gets the events).
std::optional<std::string> read_non_event(Client& client) {
  for (;;) {
    auto frame = client.read();
    if (!frame || !frame->starts_with("{\"event\":")) return frame;
  }
}

json call_frame(const json& id, const std::string& cmd, const json& args = nullptr) {
  return {{"id", id}, {"cmd", cmd}, {"args", args}};
}

TEST_F(WsFeed, AppHostsAnswerForwardedCallsUntilTheyGo) {
  events::EventCapture capture;
  Client overlay(server_.port(), {{"client", "devaze"}});
  Client other(server_.port());
  // No host: the overlay's links are an empty list; nobody else may ask.
  overlay.send(call_frame(1, "devaze_links").dump());
  EXPECT_EQ(read_non_event(overlay), "{\"id\":1,\"ok\":[]}");
  other.send(call_frame(1, "devaze_links").dump());
  EXPECT_EQ(other.read(), "{\"err\":\"unknown command devaze_links\",\"id\":1}");

  auto host = std::make_unique<Client>(server_.port(), json{{"host", {{"browser", true}}}});
  auto reload = json::parse(read_non_event(*host).value_or("null"));
  EXPECT_EQ(reload["cmd"], "reload_servers");
  EXPECT_TRUE(reload["args"].is_null());
  EXPECT_EQ(app_link::current_host_flag(), json({{"browser", true}}));

  overlay.send(call_frame("a", "devaze_links", {{"x", 1}}).dump());
  std::string asked = read_non_event(*host).value_or("");
  auto call = json::parse(asked);
  EXPECT_EQ(asked,
            "{\"args\":{\"x\":1},\"call\":" + call["call"].dump() + ",\"cmd\":\"devaze_links\"}");
  // A reply under another number, and one from a connection that is no host,
  // answer nobody.
  host->send(json({{"reply", call["call"].get<std::uint64_t>() + 1000}, {"ok", 0}}).dump());
  other.send(json({{"reply", call["call"]}, {"ok", 0}}).dump());
  host->send(json({{"reply", call["call"]}, {"ok", json::array({"link"})}}).dump());
  EXPECT_EQ(read_non_event(overlay), "{\"id\":\"a\",\"ok\":[\"link\"]}");

  overlay.send(call_frame("err", "devaze_links").dump());
  call = json::parse(read_non_event(*host).value_or("null"));
  host->send(json({{"reply", call["call"]}, {"ok", 1}, {"err", "no links here"}}).dump());
  EXPECT_EQ(read_non_event(overlay), "{\"err\":\"no links here\",\"id\":\"err\"}");
  // A failure that is not a text reaches the caller as the value itself.
  overlay.send(call_frame("kind", "devaze_links").dump());
  call = json::parse(read_non_event(*host).value_or("null"));
  host->send(json({{"reply", call["call"]}, {"err", {{"kind", "x"}}}}).dump());
  EXPECT_EQ(read_non_event(overlay), "{\"err\":{\"kind\":\"x\"},\"id\":\"kind\"}");

  // A host that goes while a caller waits.
  overlay.send(call_frame("gone", "devaze_links").dump());
  ASSERT_TRUE(read_non_event(*host).has_value());
  host.reset();
  EXPECT_EQ(read_non_event(overlay),
            "{\"err\":\"The Nolm app closed before it answered.\",\"id\":\"gone\"}");
  EXPECT_EQ(app_link::current_host_flag(), json(false));

  // host_changed on arrival and on leaving, then boat_alerts with no alerts.
  std::vector<std::string> names;
  eventually([&] {
    names.clear();
    for (const auto& e : capture.events()) {
      if (e.name == "host_changed" || e.name == "boat_alerts")
        names.push_back(e.name + " " + e.payload);
    }
    return names.size() >= 3;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"host_changed null", "host_changed null",
                                             "boat_alerts {\"alerts\":[]}"}));
}

// The app counts itself connected on the welcome and may at once send a
// request that must be forwarded to it: the host is listed by then.
TEST_F(WsFeed, AHostIsCurrentByTheTimeItsWelcomeArrives) {
  for (int round = 0; round < 100; ++round) {
    {
      Client host(server_.port(), {{"host", {{"browser", true}}}});
      ASSERT_EQ(app_link::current_host_flag(), json({{"browser", true}})) << "round " << round;
    }
    eventually([] { return app_link::current_host_flag() == json(false); }, 3s);
    ASSERT_EQ(app_link::current_host_flag(), json(false));
  }
}

TEST_F(WsFeed, AnOlderHostBecomesCurrentWhenTheNewerGoes) {
  Client older(server_.port(), {{"host", json::object()}});
  ASSERT_TRUE(read_non_event(older).has_value());  // its reload_servers
  {
    Client newer(server_.port(), {{"host", {{"browser", true}}}});
    ASSERT_TRUE(read_non_event(newer).has_value());
    EXPECT_EQ(app_link::current_host_flag(), json({{"browser", true}}));
  }
  // The older one is asked to reload again.
  auto reload = json::parse(read_non_event(older).value_or("null"));
  EXPECT_EQ(reload["cmd"], "reload_servers");
  EXPECT_EQ(app_link::current_host_flag(), json({{"browser", false}}));
}

// Every call reads its connection's "counts" wherever it runs: at its start,
// after a wait, on the blocking pool; calls of both kinds interleave.
TEST_F(WsFeed, EachCallReadsItsOwnConnectionsCountsFlag) {
  ASSERT_TRUE(dispatch::bind_body<dispatch::GetSessionPageArgs>(
      "get_session_page", [](dispatch::GetSessionPageArgs args) -> asio::awaitable<std::string> {
        std::string seen = analytics::call_counts() ? "1" : "0";
        co_await runtime::sleep_for(std::chrono::milliseconds(std::stoi(args.session_id)));
        seen += analytics::call_counts() ? "1" : "0";
        auto pooled = co_await runtime::spawn_blocking([] { return analytics::call_counts(); });
        seen += pooled && *pooled ? "1" : "0";
        co_return seen;
      }));
  Client counting(server_.port(), {{"counts", true}});
  Client plain(server_.port());
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    counting.send(page_call(i, i % 7));
    plain.send(page_call(i, (i + 3) % 7));
  }
  std::vector<std::string> from_counting, from_plain;
  for (int i = 0; i < kCalls; ++i) {
    from_counting.push_back(json::parse(counting.read().value_or("{}")).value("ok", "none"));
    from_plain.push_back(json::parse(plain.read().value_or("{}")).value("ok", "none"));
  }
  EXPECT_EQ(from_counting, std::vector<std::string>(kCalls, "111"));
  EXPECT_EQ(from_plain, std::vector<std::string>(kCalls, "000"));
  EXPECT_FALSE(analytics::call_counts());
}

// The overlay's successful uses of four commands are recorded as features,
// each followed by the active day; other clients and failures record none.
TEST_F(WsFeed, TheOverlaysUseOfItsCommandsIsRecorded) {
  ASSERT_TRUE(dispatch::bind_body<dispatch::EmptyArgs>(
      "devaze_opened", [](dispatch::EmptyArgs) -> asio::awaitable<void> { co_return; }));
  ASSERT_TRUE(dispatch::bind_body<dispatch::RespondPermissionArgs>(
      "respond_permission", [](dispatch::RespondPermissionArgs args) -> asio::awaitable<Result<>> {
        if (args.option_id == "fail") co_return std::unexpected("no such card");
        co_return Result<>{};
      }));
  Client overlay(server_.port(), {{"client", "devaze"}});
  Client other(server_.port());
  const json card = {{"sessionId", "s"}, {"requestId", "r"}, {"optionId", "allow"}};
  const json failing = {{"sessionId", "s"}, {"requestId", "r"}, {"optionId", "fail"}};
  struct Case {
    Client* client;
    const char* cmd;
    json args;
    std::vector<std::string> recorded;
  } cases[] = {
      {&overlay,
       "devaze_opened",
       nullptr,
       {"feature_used {\"feature\":\"devaze_open\"}", "active_day {}"}},
      {&overlay,
       "respond_permission",
       card,
       {"feature_used {\"feature\":\"devaze_card\"}", "active_day {}"}},
      {&overlay, "respond_permission", failing, {}},
      {&overlay, "answer_questions", {{"sessionId", "s"}}, {}},
      {&other, "devaze_opened", nullptr, {}},
      {&other, "respond_permission", card, {}},
  };
  for (const auto& c : cases) {
    analytics::UsageCapture usage;
    c.client->send(call_frame(1, c.cmd, c.args).dump());
    ASSERT_TRUE(read_non_event(*c.client).has_value()) << c.cmd;
    std::vector<std::string> recorded;
    for (const auto& e : usage.events()) recorded.push_back(e.name + " " + e.properties);
    EXPECT_EQ(recorded, c.recorded) << c.cmd << " " << c.args.dump();
  }
}

TEST_F(WsFeed, ViewersAndPresenceAreReportedPerConnection) {
  auto now = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> offset{};
  analytics::set_view_clock_for_tests([&] { return now + offset.load(); });
  Client a(server_.port());
  Client b(server_.port());
  a.send(call_frame(1, "set_viewing", {{"sessions", {"s1", "s2"}}}).dump());
  EXPECT_EQ(a.read(), "{\"id\":1,\"ok\":null}");
  struct Case {
    std::chrono::seconds age;
    Client* asking;
    std::string answer;
  } cases[] = {
      {0s, &b, "true"},
      {59s, &b, "true"},
      {60s, &b, "false"},
      {0s, &a, "false"},
  };
  for (const auto& c : cases) {
    offset = c.age;
    c.asking->send(call_frame(2, "viewed_elsewhere", {{"sessionId", "s2"}}).dump());
    EXPECT_EQ(c.asking->read(), "{\"id\":2,\"ok\":" + c.answer + "}") << c.age.count();
  }
  offset = 0s;
  // Only the first 16 ids of a report are remembered.
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("v" + std::to_string(i));
  a.send(call_frame(8, "set_viewing", {{"sessions", twenty}}).dump());
  EXPECT_EQ(a.read(), "{\"id\":8,\"ok\":null}");
  const std::pair<std::string, std::string> asked[] = {
      {"v15", "true"}, {"v16", "false"}, {"s2", "false"}};
  for (const auto& [id, viewed] : asked) {
    b.send(call_frame(9, "viewed_elsewhere", {{"sessionId", id}}).dump());
    EXPECT_EQ(b.read(), std::string("{\"id\":9,\"ok\":") + viewed + "}") << id;
  }
  b.send(call_frame(3, "viewed_elsewhere", {{"sessionId", "other"}}).dump());
  EXPECT_EQ(b.read(), "{\"id\":3,\"ok\":false}");
  // viewed_elsewhere reads its arguments as they come: null is no record.
  const std::pair<json, std::string> unread[] = {
      {json::object(), "missing field `sessionId`"},
      {nullptr, "invalid type: null, expected struct Args"},
      {"s2", "invalid type: string \"s2\", expected struct Args"},
      {json::array(), "invalid length 0, expected struct Args with 1 element"},
      {{{"sessionId", 5}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [args, reason] : unread) {
    b.send(call_frame(4, "viewed_elsewhere", args).dump());
    EXPECT_EQ(b.read(),
              json({{"err", "invalid arguments to viewed_elsewhere: " + reason}, {"id", 4}}).dump())
        << args;
  }
  b.send(json::array({4, "viewed_elsewhere", json::array({"s2"})}).dump());
  EXPECT_EQ(b.read(), "{\"id\":4,\"ok\":false}");
  b.send(call_frame(5, "set_present", {{"present", true}}).dump());
  EXPECT_EQ(b.read(), "{\"id\":5,\"ok\":null}");
  b.send(call_frame(6, "set_present", json::object()).dump());
  EXPECT_EQ(b.read(),
            "{\"err\":\"invalid arguments to set_present: missing field `present`\",\"id\":6}");
  b.send(call_frame(7, "set_viewing", {{"sessions", "s1"}}).dump());
  auto refused = json::parse(b.read().value_or("null"));
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid arguments to set_viewing: "));
  analytics::set_view_clock_for_tests(nullptr);
}

// A bot's task counts as viewed while the bot's newest chat is, wherever in
// the bot's series of chats the task was started.
TEST_F(WsFeed, ABotsTaskIsViewedWhileItsBotsChatIs) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  bots::Bot bot{.id = "b", .name = "Bo", .path = (home.path() / "bot").string()};
  nolm::testing::write_file(home.path() / "bots.json", nolm::json::to_string(std::vector{bot}));
  auto entry = [&](std::string id, std::string cwd, std::optional<std::string> parent,
                   std::string created) {
    records::SessionIndexItem item;
    item.session_id = std::move(id);
    item.cwd = std::move(cwd);
    item.parent_session_id = std::move(parent);
    item.created = std::move(created);
    return item;
  };
  const std::string work = (home.path() / "work").string();
  ASSERT_TRUE(runtime::block_on(store::save_index({
      entry("old-chat", bot.path, std::nullopt, "2026-01-02T09:00:00.000Z"),
      entry("chat", bot.path, std::nullopt, "2026-01-02T10:00:00.000Z"),
      entry("task", work, "old-chat", "2026-01-02T09:30:00.000Z"),
      entry("plain", work, std::nullopt, "2026-01-02T09:30:00.000Z"),
  })));
  Client a(server_.port());
  Client b(server_.port());
  a.send(call_frame(1, "set_viewing", {{"sessions", {"chat", "plain"}}}).dump());
  EXPECT_EQ(a.read(), "{\"id\":1,\"ok\":null}");
  struct Case {
    Client* asking;
    const char* session;
    const char* answer;
  } cases[] = {
      {&b, "task", "true"},  {&b, "old-chat", "true"}, {&a, "task", "false"},
      {&b, "plain", "true"}, {&b, "missing", "false"},
  };
  for (const auto& c : cases) {
    c.asking->send(call_frame(2, "viewed_elsewhere", {{"sessionId", c.session}}).dump());
    EXPECT_EQ(c.asking->read(), std::string("{\"id\":2,\"ok\":") + c.answer + "}") << c.session;
  }
  a.send(call_frame(3, "set_viewing", {{"sessions", json::array()}}).dump());
  EXPECT_EQ(a.read(), "{\"id\":3,\"ok\":null}");
  b.send(call_frame(4, "viewed_elsewhere", {{"sessionId", "task"}}).dump());
  EXPECT_EQ(b.read(), "{\"id\":4,\"ok\":false}");
  store::forget_data_dir_for_tests();
}

}  // namespace
}  // namespace nolm::server
