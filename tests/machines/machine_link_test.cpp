// The link to another machine against a fake machine server on loopback
// (its own thread and io_context): a link of its own for each call, the
// hello with the stored token, the answer to the call's id 1 past pushed
// events, failures as texts, the time limit, and the addresses a user may
// type.
#include "machines/machine_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "events/event_sink.h"
#include "machines/frame_deflate.h"
#include "machines/server_list.h"
#include "machines/server_socket.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::machines {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using nolm::testing::run;
using namespace std::chrono_literals;

// A machine server: takes the hello, refuses a wrong token, sends a welcome
// (0.5 s late for the token "slow") and an event, then answers calls by
// command: "echo" (ok: args), "fail" (err: args), "later" (answered after
// 0.3 s), "close" (drops the link), "reset" (resets the connection),
// anything else never. It keeps the call frames as sent and counts the links
// the client closed and the close frames it received.
class FakeMachine {
 public:
  FakeMachine() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeMachine() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }
  int closed_by_client() const { return closed_by_client_; }
  // Counted as each arrives, before the server's answering close.
  int close_frames() const { return close_frames_; }
  // Links that passed the welcome and then ended, closed or dropped.
  int links_ended() const { return links_ended_; }
  std::vector<std::string> hellos() {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> send(websocket::stream<beast::tcp_stream>& ws, json frame) {
    std::string text = frame.dump();
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws{beast::tcp_stream(std::move(socket))};
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) ++close_frames_;
    });
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    json hello = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(hello.dump());
    }
    const std::string token = hello.value("token", "");
    if (token == "close-now") {
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (token == "silent") {
      (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (token == "not-json" || token == "err-object") {
      std::string text = token == "not-json" ? "hello there" : R"({"err":{"code":1},"os":"linux"})";
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (token == "slow") {
      asio::steady_timer wait(io_, 500ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (token != "tok-b") {
      {
        json frame = json({{"err", "wrong token"}});
        co_await send(ws, frame);
      }
      co_return;
    }
    {
      json frame = json({{"identity", "0123456789abcdef"}, {"os", "linux"}, {"v", 1}});
      co_await send(ws, frame);
    }
    {
      json frame = json({{"event", "session_changed"}, {"payload", nullptr}});
      co_await send(ws, frame);
    }
    for (;;) {
      auto [ec, k] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) ++closed_by_client_;
      if (ec) {
        ++links_ended_;
        co_return;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(text);
      }
      json call = json::parse(text);
      buffer.consume(buffer.size());
      const std::string cmd = call["cmd"];
      if (cmd == "echo") {
        {
          json frame = json({{"event", "noise"}, {"id", 999}});
          co_await send(ws, frame);
        }
        {
          json frame = json({{"id", call["id"]}, {"ok", call["args"]}});
          co_await send(ws, frame);
        }
      } else if (cmd == "fail") {
        {
          json frame = json({{"err", call["args"]}, {"id", call["id"]}});
          co_await send(ws, frame);
        }
      } else if (cmd == "bare") {
        {
          json frame = json({{"id", call["id"]}});
          co_await send(ws, frame);
        }
      } else if (cmd == "packed") {
        // A binary frame that does not inflate is passed over; the next one
        // holds the answer, raw-deflated.
        ws.binary(true);
        std::string junk = "\xff\xff\xff\xff";
        co_await ws.async_write(asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
        std::string packed = *raw_deflate(json({{"id", call["id"]}, {"ok", call["args"]}}).dump());
        co_await ws.async_write(asio::buffer(packed), asio::as_tuple(asio::use_awaitable));
        ws.text(true);
      } else if (cmd == "later") {
        asio::steady_timer wait(io_, 300ms);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        json frame = json({{"id", call["id"]}, {"ok", "late"}});
        co_await send(ws, frame);
      } else if (cmd == "reset") {
        auto& raw = beast::get_lowest_layer(ws).socket();
        raw.set_option(asio::socket_base::linger(true, 0));
        boost::system::error_code ignored;
        raw.close(ignored);
        co_return;
      } else if (cmd == "close") {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
  std::atomic<int> close_frames_{0};
  std::atomic<int> links_ended_{0};
  std::mutex mutex_;
  std::vector<std::string> hellos_;
  std::vector<std::string> calls_;
};

class MachineLinkTest : public ::testing::Test {
 protected:
  MachineLinkTest() : env_("NOLM_HOME", home_.path().c_str()) {
    store::forget_data_dir_for_tests();
    machine_.id = "m-b";
    machine_.name = "bee";
    machine_.url = fake_.url();
    EXPECT_TRUE(run(store::store_credential(server_key("m-b"), "tok-b")));
  }
  ~MachineLinkTest() override { store::forget_data_dir_for_tests(); }
  LinkAnswer<json> ask(std::string cmd, json args, std::chrono::milliseconds limit = 5s) {
    return run(ask_machine(machine_, std::move(cmd), std::move(args), limit));
  }

  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
  FakeMachine fake_;
  ServerConfig machine_;
};

TEST_F(MachineLinkTest, EachCallHasALinkOfItsOwnClosedOnceAnswered) {
  struct Case {
    std::string cmd;
    json args;
    std::expected<json, std::string> answer;
    std::string sent;  // the call frame as the server read it
  } cases[] = {
      {"echo", {{"a", 1}}, json({{"a", 1}}), R"({"args":{"a":1},"cmd":"echo","id":1})"},
      {"fail", "no such session", std::unexpected(std::string("no such session")),
       R"({"args":"no such session","cmd":"fail","id":1})"},
      // A failure that is no text comes as its JSON.
      {"fail",
       {{"kind", "other"}},
       std::unexpected(std::string(R"({"kind":"other"})")),
       R"({"args":{"kind":"other"},"cmd":"fail","id":1})"},
      {"bare", nullptr, json(nullptr), R"({"args":null,"cmd":"bare","id":1})"},
      {"packed",
       {{"big", "xyz"}},
       json({{"big", "xyz"}}),
       R"({"args":{"big":"xyz"},"cmd":"packed","id":1})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto got = ask(c.cmd, c.args);
    // The far server's own "err" is its answer, not a failure of the link.
    if (!got) {
      EXPECT_EQ(got.error().kind, LinkKind::answered);
    }
    const std::expected<json, std::string> answer(std::move(got));
    EXPECT_EQ(answer, c.answer);
    ++n;
    EXPECT_EQ(fake_.accepted(), n) << "a link for each call";
    ASSERT_EQ(fake_.calls().size(), static_cast<size_t>(n));
    EXPECT_EQ(fake_.calls().back(), c.sent);
    ASSERT_EQ(fake_.hellos().size(), static_cast<size_t>(n));
    EXPECT_EQ(fake_.hellos().back(), R"({"token":"tok-b","v":1})");
  }
  // Each closed with a WebSocket close once answered.
  EXPECT_TRUE(nolm::testing::eventually([&] { return fake_.closed_by_client() == n; }))
      << fake_.closed_by_client();
}

TEST_F(MachineLinkTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // "later" is answered after the next call's own answer went out.
  auto both = run(
      [this]() -> asio::awaitable<
                   std::pair<std::expected<json, std::string>, std::expected<json, std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [first, second] =
            co_await (ask_machine(machine_, "later", nullptr, 5s) &&
                          [this]() -> asio::awaitable<std::expected<json, std::string>> {
              asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
              co_await t.async_wait(asio::use_awaitable);
              co_return co_await ask_machine(machine_, "echo", 2, 5s);
            }());
        co_return std::pair{first, second};
      }());
  EXPECT_EQ(both.first, json("late"));
  EXPECT_EQ(both.second, json(2));
  EXPECT_EQ(fake_.accepted(), 2);
}

// A failed answer's kind, text and, for a link that did not open, its
// failure without the machine's name.
struct Failed {
  LinkKind kind;
  std::string text;
  std::string why;
  friend bool operator==(const Failed&, const Failed&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failed& f) {
    return out << static_cast<int>(f.kind) << " " << f.text << " / " << f.why;
  }
};
Failed failed(const LinkAnswer<json>& answer) {
  if (answer) return {LinkKind::other, "answered " + answer->dump(), {}};
  return {answer.error().kind, answer.error().text, answer.error().why};
}

TEST_F(MachineLinkTest, FailuresOfTheLinkAreTexts) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failed(ask("silent", nullptr, 300ms)),
            (Failed{LinkKind::timed_out, "bee did not answer in time", {}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(ask("echo", 1), json(1));

  // A link that ends fails its call; the next call has its own.
  EXPECT_EQ(failed(ask("close", nullptr)),
            (Failed{LinkKind::closed, "bee closed the connection before it answered", {}}));
  EXPECT_EQ(ask("echo", 3), json(3));
  EXPECT_EQ(fake_.accepted(), 4);
  // A dropped connection is a read error, told by its own text.
  EXPECT_EQ(failed(ask("reset", nullptr)),
            (Failed{LinkKind::broken, "Connection reset by peer", {}}));

  ASSERT_TRUE(run(store::store_credential(server_key("m-b"), "wrong")));
  const Failed wrong_token{LinkKind::unreachable, "bee: the server refused: wrong token",
                           "the server refused: wrong token"};
  EXPECT_EQ(failed(ask("echo", 1)), wrong_token);
  // No stored token is the empty one, which the server refuses.
  ASSERT_TRUE(run(store::store_credential(server_key("m-b"), std::nullopt)));
  EXPECT_EQ(failed(ask("echo", 1)), wrong_token);

  ServerConfig gone = machine_;
  gone.id = "m-gone";
  gone.url = "ws://127.0.0.1:1";
  auto refused = failed(run(ask_machine(gone, "echo", 1, 2s)));
  EXPECT_EQ(refused.kind, LinkKind::unreachable);
  EXPECT_TRUE(refused.text.starts_with("bee: could not reach ")) << refused;
  EXPECT_EQ("bee: " + refused.why, refused.text);
  // The token never reaches a failure text.
  EXPECT_EQ(refused.text.find("tok-b"), std::string::npos);
}

// A limit that runs out on an open link closes it with a WebSocket close,
// and the call answers only once that close has gone out.
TEST_F(MachineLinkTest, ALimitThatRunsOutClosesTheLinkBeforeTheCallAnswers) {
  EXPECT_EQ(failed(run(list_machine_sessions(machine_, 300ms))),
            (Failed{LinkKind::timed_out, "bee did not answer in time", {}}));
  EXPECT_EQ(fake_.close_frames(), 1);
  ASSERT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(fake_.calls()[0],
            R"({"args":{"archived":false},"cmd":"list_session_index_items","id":1})");
  EXPECT_EQ(failed(ask("silent", nullptr, 300ms)),
            (Failed{LinkKind::timed_out, "bee did not answer in time", {}}));
  EXPECT_EQ(fake_.close_frames(), 2);
  EXPECT_TRUE(nolm::testing::eventually([&] { return fake_.closed_by_client() == 2; }));
}

// The limit covers the opening too: a call given up while its hello waits
// for the welcome is not sent later, when the caller has already failed.
TEST_F(MachineLinkTest, ACallGivenUpBeforeItsLinkOpenedIsNeverSent) {
  ServerConfig slow = machine_;
  slow.id = "m-slow";
  ASSERT_TRUE(run(store::store_credential(server_key("m-slow"), "slow")));
  EXPECT_EQ(failed(run(ask_machine(slow, "echo", 1, 200ms))),
            (Failed{LinkKind::timed_out, "bee did not answer in time", {}}));
  // The welcome comes at 0.5 s; the link is closed then, its call unsent.
  EXPECT_TRUE(nolm::testing::eventually([&] { return fake_.closed_by_client() == 1; }));
  EXPECT_TRUE(fake_.calls().empty()) << fake_.calls()[0];
  // Without a limit the slow welcome is waited for.
  EXPECT_EQ(run(ask_machine(slow, "echo", 2)), json(2));
}

// The status opens a link of its own each time and closes it; switched off,
// nothing is tried. Its failure is the cause alone, without the name.
TEST_F(MachineLinkTest, TheStatusOpensALinkOfItsOwnEachTime) {
  struct Case {
    const char* name;
    bool off;
    std::optional<std::string> token;  // stored before the check
    std::string status;
    std::optional<std::string> error;
    int accepted;  // by the fake once the check ended
  };
  const std::vector<Case> cases = {
      {"connected", false, "tok-b", "connected", std::nullopt, 1},
      {"again, a link of its own", false, "tok-b", "connected", std::nullopt, 2},
      {"off: nothing is tried", true, "tok-b", "off", std::nullopt, 2},
      {"refused", false, "wrong", "disconnected", "the server refused: wrong token", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(store::store_credential(server_key("m-b"), c.token)));
    ServerConfig machine = machine_;
    machine.off = c.off;
    MachineState state = run(machine_status(machine));
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(fake_.accepted(), c.accepted);
  }

  ServerConfig gone = machine_;
  gone.id = "m-gone";
  gone.url = "ws://127.0.0.1:1";
  MachineState down = run(machine_status(gone));
  EXPECT_EQ(down.status, "disconnected");
  ASSERT_TRUE(down.error);
  EXPECT_FALSE(down.error->starts_with("bee")) << *down.error;
}

// Connecting a listed machine again keeps its id; its name is the one given,
// or with none (blank counts as none) the default name, the address's host.
TEST_F(MachineLinkTest, ConnectingAListedMachineAgainTakesTheGivenOrTheDefaultName) {
  events::EventSink sink;
  auto first = run(connect_machine("bee", fake_.url(), "tok-b", sink));
  ASSERT_TRUE(first) << first.error();
  // It has just answered the hello: connected, with no second look.
  EXPECT_EQ(first->status, "connected");
  EXPECT_FALSE(first->error);
  struct Case {
    const char* name;
    const char* named;
  } cases[] = {{"  ", "127.0.0.1"}, {" wasp ", "wasp"}, {"", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = run(connect_machine(c.name, fake_.url(), "tok-b", sink));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->machine.id, first->machine.id);
    EXPECT_EQ(again->machine.name, c.named);
    EXPECT_EQ(again->status, "connected");
    auto listed = run(read_servers());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, c.named);
  }
}

// A list that cannot be read is not taken as empty: writing it back with
// only the new machine would lose every machine it holds.
TEST_F(MachineLinkTest, AMachineListThatCannotBeReadRefusesTheConnectAndStaysAsItIs) {
  events::EventSink sink;
  const std::string broken = R"([{"id": "m1", "name": "ant", "url": "ws://a:7317")";
  nolm::testing::write_file(home_.path() / "servers.json", broken);
  auto connected = run(connect_machine("bee", fake_.url(), "tok-b", sink));
  EXPECT_FALSE(connected);
  EXPECT_EQ(nolm::testing::read_file(home_.path() / "servers.json"), broken);
}

TEST_F(MachineLinkTest, AMachineListThatCannotBeWrittenStoresNothingButTheToken) {
  events::EventSink sink;
  auto first = run(connect_machine("bee", fake_.url(), "tok-b", sink));
  ASSERT_TRUE(first) << first.error();
  const std::string credentials = nolm::testing::read_file(home_.path() / "credentials.json");
  const std::string servers = nolm::testing::read_file(home_.path() / "servers.json");
  // Only "servers.json" cannot be written: the token is stored before it.
  store::fail_replaces_in_for_tests(home_.path(), ENOSPC, "servers.json");
  // The machine listed already, and a new one (another address of the same server).
  auto again = run(connect_machine("bee", fake_.url(), "tok-b", sink));
  std::string other_url = fake_.url();
  other_url.replace(other_url.find("127.0.0.1"), 9, "localhost");
  auto other = run(connect_machine("bee two", other_url, "tok-b", sink));
  store::fail_replaces_in_for_tests({}, 0);
  EXPECT_FALSE(again);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("No space left on device"), std::string::npos) << other.error();
  EXPECT_EQ(nolm::testing::read_file(home_.path() / "servers.json"), servers);
  // The tokens stored before the failed write stay where they are: the
  // fixture's and the listed machine's as they were, and the new machine's
  // under a new id.
  auto stored = run(store::read_credentials());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), 3u) << credentials;
  EXPECT_EQ(stored->at(server_key(first->machine.id)), "tok-b");
  for (const auto& [key, value] : *stored) EXPECT_EQ(value, "tok-b") << key;
}

// A read welcome as its JSON, or the failure, so a mismatch reads well.
std::string described(const std::expected<Welcome, std::string>& read) {
  return read ? nolm::json::to_string(*read) : "error: " + read.error();
}

TEST_F(MachineLinkTest, TheHelloEndsInAWelcomeOrOneText) {
  auto welcome = run(machine_hello(fake_.url(), "tok-b"));
  ASSERT_TRUE(welcome) << welcome.error();
  // Closed with a WebSocket close; the check over a new tunnel drops its
  // link without one.
  EXPECT_TRUE(nolm::testing::eventually([&] { return fake_.closed_by_client() == 1; }));
  ASSERT_TRUE(run(machine_hello(fake_.url(), "tok-b", kHelloLimit, HelloEnd::drop)));
  EXPECT_TRUE(nolm::testing::eventually([&] { return fake_.links_ended() == 2; }));
  EXPECT_EQ(fake_.closed_by_client(), 1);
  // A machine's hello holds the token and the protocol number alone; the
  // server list's check of a new address asks for counts and deflate too.
  ASSERT_FALSE(fake_.hellos().empty());
  EXPECT_EQ(fake_.hellos().back(), R"({"token":"tok-b","v":1})");
  ASSERT_TRUE(run(probe_server(fake_.url(), "tok-b")));
  EXPECT_EQ(fake_.hellos().back(), R"({"counts":true,"deflate":true,"token":"tok-b","v":1})");
  EXPECT_EQ(welcome->identity, "0123456789abcdef");
  EXPECT_EQ(welcome->os, "linux");
  Welcome on_linux;
  on_linux.os = "linux";
  struct Case {
    const char* token;
    std::expected<Welcome, std::string> outcome;
  } cases[] = {
      {"nope", std::unexpected(std::string("the server refused: wrong token"))},
      {"close-now", std::unexpected(std::string("the server closed the connection"))},
      {"silent", std::unexpected(fake_.url() + " did not answer in time")},
      {"not-json", Welcome{}},
      // An "err" that is no text is no refusal: a key the welcome skips.
      {"err-object", on_linux},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(described(run(machine_hello(fake_.url(), c.token, 500ms))), described(c.outcome))
        << c.token;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.token;
  }
  auto nobody = run(machine_hello("ws://127.0.0.1:1", "tok-b"));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().starts_with("could not reach ws://127.0.0.1:1: ")) << nobody.error();
  EXPECT_EQ(run(machine_hello("ws://box.tail1.ts.net:1", "t", 500ms)),
            std::unexpected(std::string(
                "Only reachable over Tailscale. Turn Tailscale on here and it connects.")));
}

// The registry tells a server that runs but refused us from one it could not
// reach by the failure's kind, never by its words.
TEST_F(MachineLinkTest, AnOpenedSocketsFailureSaysWhetherTheServerRefused) {
  struct Case {
    const char* token;
    bool refused;
  } cases[] = {{"nope", true}, {"close-now", false}, {"silent", false}};
  for (const auto& c : cases) {
    auto opened = run(open_server_socket(fake_.url(), json{{"token", c.token}, {"v", 1}}, 500ms));
    ASSERT_FALSE(opened) << c.token;
    EXPECT_EQ(opened.error().refused, c.refused) << c.token << ": " << opened.error().text;
  }
  auto nobody = run(open_server_socket("ws://127.0.0.1:1", json{{"token", "t"}}, 500ms));
  ASSERT_FALSE(nobody);
  EXPECT_FALSE(nobody.error().refused) << nobody.error().text;
}

TEST(Welcome, ReadFromAnObjectOrAnArray) {
  Welcome versioned;
  versioned.version = "1.2";
  versioned.stale = true;
  Welcome told;
  told.app = false;
  told.identity = "";
  struct Case {
    const char* text;
    std::expected<Welcome, std::string> read;
  } cases[] = {
      {"{}", Welcome{}},
      {"[]", Welcome{}},
      {R"(["1.2", null, true])", versioned},
      {R"({"app": null})", Welcome{}},
      {R"({"app": false, "identity": "", "other": [1, {"x": 2}]})", told},
      {R"({"stale": null})",
       std::unexpected(std::string("invalid type: unit value, expected a boolean"))},
      {R"({"version": 5, "stale": true})",
       std::unexpected(std::string("invalid type: integer `5`, expected a string"))},
      {"[null,null,false,null,false,false,false,null,false,null,null]",
       std::unexpected(std::string("invalid length 11, expected fewer elements in array"))},
      {R"("hi")",
       std::unexpected(std::string("invalid type: string \"hi\", expected struct Welcome"))},
      {"3", std::unexpected(std::string("invalid type: integer `3`, expected struct Welcome"))},
      {"true",
       std::unexpected(std::string("invalid type: boolean `true`, expected struct Welcome"))},
      {"null", std::unexpected(std::string("invalid type: unit value, expected struct Welcome"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(described(read_welcome(json::parse(c.text))), described(c.read)) << c.text;
}

TEST(CallAnswers, TheAnswerRulesOfALink) {
  const std::string answer = R"({"id": 1, "ok": [1, 2]})";
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
    std::optional<std::expected<json, std::string>> answer;
  } cases[] = {
      {"ok", answer, false, json({1, 2})},
      {"deflated", *raw_deflate(answer), true, json({1, 2})},
      {"does not inflate", "\xff\x00\x13", true, std::nullopt},
      {"inflates to no UTF-8", *raw_deflate("{\"id\": 1, \"ok\": \"\xff\"}"), true, std::nullopt},
      {"neither", R"({"id": 1})", false, json(nullptr)},
      {"err text", R"({"id": 1, "err": "gone", "ok": 1})", false,
       std::unexpected(std::string("gone"))},
      {"err object", R"({"err": {"b": 1, "a": [true]}, "id": 1})", false,
       std::unexpected(std::string(R"({"a":[true],"b":1})"))},
      {"an event", R"({"event": "session_changed", "payload": {}})", false, std::nullopt},
      {"another id", R"({"id": 2, "ok": 1})", false, std::nullopt},
      {"id as text", R"({"id": "1", "ok": 1})", false, std::nullopt},
      {"id as 1.0", R"({"id": 1.0, "ok": 1})", false, json(1)},
      {"id 1.5", R"({"id": 1.5, "ok": 1})", false, std::nullopt},
      {"id -1", R"({"id": -1, "ok": 1})", false, std::nullopt},
      {"id true", R"({"id": true, "ok": 1})", false, std::nullopt},
      {"not JSON", "not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = answer_frame_value(c.bytes, c.binary);
    auto got = frame ? call_answer(*frame, 1) : std::nullopt;
    EXPECT_EQ(got, c.answer) << c.name;
  }
}

TEST(MachineAddresses, WhatAUserTypesBecomesTheServersAddress) {
  struct Case {
    std::string typed;
    std::string url;  // or the failure
  } cases[] = {
      {"ws://10.0.0.2:7317", "ws://10.0.0.2:7317"},
      {"  http://box:7317 ", "ws://box:7317"},
      {"https://box.example", "wss://box.example"},
      {"127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"box:7317/ ", "ws://box:7317"},
      {"wss://box.example///", "wss://box.example"},
      {"box", "ws://box"},
      {"[::1]:7317", "ws://[::1]:7317"},
      {"WS://box", "not an address: invalid port"},  // not recognised: "ws://WS://box"
      {"", "not an address: no host"},
      {"///", "not an address: no host"},
      {"ws://", "not an address: invalid port"},  // "ws:" once the slashes are gone
      {"box:port", "not an address: invalid port"},
      {"bad host", "not an address: invalid host"},
  };
  for (const auto& c : cases) {
    auto url = server_ws_url(c.typed);
    EXPECT_EQ(url ? *url : url.error(), c.url) << c.typed;
  }
  EXPECT_EQ(address_host("ws://10.0.0.2:7317"), "10.0.0.2");
  EXPECT_EQ(address_host("wss://box.example/x"), "box.example");
}

TEST(MachineAddresses, TailnetNotesAndClientErrors) {
  const std::string note = "Only reachable over Tailscale. Turn Tailscale on here and it connects.";
  EXPECT_EQ(tailscale_reach_note("wss://box.tail1.ts.net:443/x", "m"), note);
  EXPECT_EQ(tailscale_reach_note("box.tail1.ts.net", "m"), note);
  EXPECT_EQ(tailscale_reach_note(".ts.net", "m"), note);
  EXPECT_EQ(tailscale_reach_note("ws://BOX.TAIL1.TS.NET", "m"), "m");
  EXPECT_EQ(tailscale_reach_note("ws://box.lan:7317", "m"), "m");
  EXPECT_EQ(strip_cli_prefix("nolm: service start failed  "), "Service start failed");
  EXPECT_EQ(strip_cli_prefix("nolm: ßig"), "SSig");
  EXPECT_EQ(strip_cli_prefix("nolm:    "), std::nullopt);
  EXPECT_EQ(strip_cli_prefix("error: x"), std::nullopt);
}

TEST(MachineAddresses, HostsNamesAndNewIds) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"ws://box:7317", "box"},
      {"wss://user@box.example/", "box.example"},
      {"ws://[::1]:7317", "[::1]"},
      {"box:7317", "box:7317"},  // no URL with a host: unchanged
      {"box", "box"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_host(c.address), c.host) << c.address;

  EXPECT_EQ(server_default_name(std::string("me@jump@far.example"), "ws://x:1"), "far.example");
  EXPECT_EQ(server_default_name(std::string("far"), "ws://x:1"), "far");
  EXPECT_EQ(server_default_name(std::nullopt, "ws://build-box:7317"), "build-box");

  const std::string id = new_server_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(id, new_server_id());

  std::map<std::string, std::string> known = {{"desk", "0a1b2c3d"}};
  auto kept = adopt_discovered_server({"desk", "desk.example:7317"}, known);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, "ws://desk.example:7317");
  EXPECT_EQ(kept->id, "0a1b2c3d");
  EXPECT_EQ(kept->found.name, "desk");
  auto fresh = adopt_discovered_server({"laptop", "http://laptop:7317/"}, known);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->url, "ws://laptop:7317");
  EXPECT_EQ(fresh->id.size(), 8u);
  EXPECT_FALSE(adopt_discovered_server({"bad", "ws://"}, known));
}

TEST(MachineAddresses, RelayedIdsComeFromTheirPair) {
  const std::string id = relayed_server_id("ab12cd34", "m1");
  EXPECT_EQ(id, "via-732fad004c797505");
  EXPECT_EQ(id, relayed_server_id("ab12cd34", "m1"));
  EXPECT_NE(id, relayed_server_id("m1", "ab12cd34"));
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("via-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

}  // namespace
}  // namespace nolm::machines
