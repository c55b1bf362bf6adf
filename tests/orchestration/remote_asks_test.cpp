// Questions asked of bots on other machines, in their files: the asking
// side's "remote-asks.json" (states moved once, forgotten only when the
// other side has heard, never rewritten from a file that does not parse) and
// the answering side's settling of "bot-answers.json".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/uuid.h"
#include "machines/machine_link.h"
#include "orchestration/remote_asks.h"
#include "orchestration_support.h"
#include "remote/bot_answers.h"
#include "remote/remote_asks.h"
#include "store/credentials.h"

namespace nolm::orchestration {
namespace {

using namespace testing;
using nlohmann::json;
using remote::Asked;
using remote::AskState;

// Adds nothing of its own: each test writes the files it needs under home() and reads them back.
// The settling test at the end goes without it, since it passes its lists in memory.
class RemoteAsksTest : public OrchestrationTest {};

// An answering machine on loopback (its own thread): takes any hello,
// welcomes it, answers the first "bot_answers" with `first` and every later
// one with nothing, and keeps the arguments of each.
class AnsweringMachine {
 public:
  // Port 0 lets the system choose a free port, and the acceptor is already listening when the body
  // starts, so url() holds as soon as the object exists.
  explicit AnsweringMachine(json first)
      : first_(std::move(first)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts: run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AnsweringMachine() {
    // The accept loop waits without end, so run() has to be told to return. The join comes before
    // the members go, because the thread's coroutines use them.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<json> asked() {
    // Copied under the lock, as the server's thread may be appending while the test reads.
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands a failure back as a value, so a failed accept ends the loop instead of
      // throwing out of the coroutine.
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in a coroutine of its own, so an open one does not hold up the next
      // accept.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  // `frame` is a reference, so callers await the call at once. The text lives in the coroutine's
  // frame and outlasts the write. A write error is dropped here.
  static boost::asio::awaitable<void> send(Ws& ws, const json& frame) {
    std::string text = frame.dump();
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(text),
                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    Ws ws{boost::beast::tcp_stream(std::move(socket))};
    auto [aec] = co_await ws.async_accept(as_tuple(use_awaitable));
    if (aec) co_return;
    boost::beast::flat_buffer buffer;
    auto [hec, hn] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (hec) co_return;
    // A read appends to the buffer, so the hello must be cleared or the first call would be parsed
    // with it in front.
    buffer.consume(buffer.size());
    {
      json welcome = {{"identity", "fedcba9876543210"}, {"v", 1}};
      co_await send(ws, welcome);
    }
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      json call = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      // The reply to every command but the first "bot_answers": nothing answered and nothing gone.
      json answer = {{"answers", json::array()}, {"gone", json::array()}};
      {
        std::lock_guard lock(mutex_);
        if (call["cmd"] == "bot_answers") {
          // Tested before the push below, which is what makes `first_` go out once. The list
          // belongs to the machine, not the connection, so a reconnect does not get it again.
          if (asked_.empty()) answer = first_;
          asked_.push_back(call["args"]);
        }
      }
      // The reply repeats the call's id, which ties it to its request, and puts the result under
      // "ok".
      json reply = {{"id", call["id"]}, {"ok", answer}};
      co_await send(ws, reply);
    }
  }

  json first_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards `asked_`, which the server's thread fills and the test's thread copies.
  std::mutex mutex_;
  std::vector<json> asked_;
};

// One exchange passes each answer on once and tells the machine at once
// what it passed on or could not; questions the machine lost go whatever
// their state, and only a waiting asker hears of it.
TEST_F(RemoteAsksTest, AnExchangeTellsTheMachineAtOnceWhatItPassedOn) {
  SessionIndexItem asker = session("asker");
  asker.model = "opus";
  add(asker);
  const json answer = {{"sessionId", "s-bea"}, {"title", "Bea"}, {"botId", "bot-b"}};
  auto answered = [&](const char* text) {
    json a = answer;
    a["text"] = text;
    return a;
  };
  // One case per id: q-here has a session to go to, q-nobody names a session that does not exist,
  // q-lost is gone while still waiting, and q-heard is gone after its answer was passed on.
  AnsweringMachine bee(
      json{{"answers", json::array({json::array({"q-here", answered("marker-answer-1")}),
                                    json::array({"q-nobody", answered("marker-answer-2")})})},
           {"gone", json::array({"q-lost", "q-heard"})}});
  // Written after the machine is up, because its port is not known before.
  write_file(home() / "servers.json",
             json::array({{{"id", "m-bee"}, {"name", "bee"}, {"url", bee.url()}}}).dump());
  ASSERT_TRUE(run(store::store_credential(machines::server_key("m-bee"), "t")));
  // q-heard's answer was passed on before; its acknowledgement never got through.
  write_file(home() / "remote-asks.json", R"([
    {"id":"q-here","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"asker"},
    {"id":"q-nobody","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"no-such"},
    {"id":"q-lost","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"asker"},
    {"id":"q-heard","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"asker",
     "state":"delivered"}])");

  AskBackoff backoff;
  run(run_remote_asks(sink(), backoff));

  const std::vector<json> calls = bee.asked();
  // A single round makes both calls: one to fetch, and one straight after it to report what became
  // of the answers.
  ASSERT_EQ(calls.size(), 2u) << json(calls).dump();
  // An entry without a "state" counts as waiting, so three ids are asked for. The delivered
  // q-heard is only acknowledged.
  EXPECT_EQ(calls[0], json::parse(R"({"asks":["q-here","q-nobody","q-lost"],"ack":["q-heard"],
                                      "undelivered":[]})"));
  // q-here reached its session and q-nobody had none to reach. The two gone ids appear nowhere, as
  // the machine no longer holds them.
  EXPECT_EQ(calls[1], json::parse(R"({"asks":[],"ack":["q-here"],"undelivered":["q-nobody"]})"));
  EXPECT_EQ(run(remote::load_remote_asks()).value(), std::vector<Asked>{});
  const std::string log = read_file(log_of("asker"));
  EXPECT_NE(log.find("marker-answer-1"), std::string::npos) << log;
  auto notices = [&](std::string_view text) {
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Both gone asks name Bea on bee, so a notice for q-heard would make this 2. Its asker already
  // has the answer.
  EXPECT_EQ(notices("No answer is coming from Bea on bee"), 1u) << log;
}

TEST_F(RemoteAsksTest, AnAskIsRecordedWaitingMovedOnceAndForgottenWhenHeard) {
  machines::ServerConfig bee;
  bee.id = "m-bee";
  bee.name = "bee";
  records::MessageSender sender;
  sender.session_id = "asker";
  sender.title = "Asker";
  ASSERT_TRUE(run(record_remote_ask(bee, "q1", "Bea", sender)));
  sender.bot_id = "bot-a";
  ASSERT_TRUE(run(record_remote_ask(bee, "q2", "Bea", sender)));
  // Compared as parsed JSON, so layout does not matter here. q1 was recorded without a bot id and
  // has no "botId" key at all, rather than a null one.
  EXPECT_EQ(json::parse(read_file(home() / "remote-asks.json")), json::parse(R"([
              {"id":"q1","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"asker",
               "state":"waiting"},
              {"id":"q2","machine":"m-bee","machineName":"bee","bot":"Bea","sessionId":"asker",
               "botId":"bot-a","state":"waiting"}])"));

  // Saved whole and pretty, two spaces a level, and read back as it was.
  auto listed = run(remote::load_remote_asks());
  ASSERT_TRUE(listed);
  ASSERT_TRUE(run(remote::save_remote_asks(*listed)));
  EXPECT_TRUE(read_file(home() / "remote-asks.json").starts_with("[\n  {\n    \"id\": \"q1\","));
  EXPECT_EQ(run(remote::load_remote_asks()).value(), *listed);

  // An answer is passed at most once: the second move finds no waiting ask.
  EXPECT_TRUE(run(remote::set_ask_state("q1", AskState::Waiting, AskState::Delivered)));
  EXPECT_FALSE(run(remote::set_ask_state("q1", AskState::Waiting, AskState::Delivered)));
  // Gives q2 the other end state, so that the two lists of forget_asks can be told apart below.
  EXPECT_TRUE(run(remote::set_ask_state("q2", AskState::Waiting, AskState::Undelivered)));
  // Only what the other side heard of goes: a waiting ask is never forgotten.
  run(remote::forget_asks({"q2"}, {"q1"}));
  // The ids were passed in the wrong lists: q2 is undelivered but was named as delivered, and q1
  // the other way round. An id goes only when its state fits its list.
  EXPECT_EQ(run(remote::load_remote_asks()).value().size(), 2u);
  run(remote::forget_asks({"q1"}, {"q2"}));
  EXPECT_EQ(run(remote::load_remote_asks()).value(), std::vector<Asked>{});

  // A file that does not parse is reported and kept as it is.
  const std::string broken = R"([{"id":"q9","machine")";
  write_file(home() / "remote-asks.json", broken);
  // Recording adds to the list already in the file, so it has to read that list first and fails
  // here instead of starting a new one.
  auto refused = run(record_remote_ask(bee, "q3", "Bea", sender));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not parse ")) << refused.error();
  EXPECT_FALSE(run(remote::set_ask_state("q9", AskState::Waiting, AskState::Delivered)));
  EXPECT_EQ(read_file(home() / "remote-asks.json"), broken);
}

// An ask whose machine has left the list is dropped with a notice; a list
// that cannot be read drops nothing.
TEST_F(RemoteAsksTest, OnlyAReadableListOfMachinesDropsTheAsksOfRemovedOnes) {
  add_session("asker");
  records::MessageSender sender;
  sender.session_id = "asker";
  sender.title = "Asker";
  machines::ServerConfig bee;
  bee.id = "m-bee";
  bee.name = "bee";
  bee.off = true;  // kept in the list, never reached
  machines::ServerConfig gone;
  gone.id = "m-gone";
  gone.name = "gone";
  ASSERT_TRUE(run(record_remote_ask(bee, "q1", "Bea", sender)));
  ASSERT_TRUE(run(record_remote_ask(gone, "q2", "Gus", sender)));
  const std::string removed =
      "Gus's answer can't come back: gone was removed from this "
      "machine's list.";
  // Ids in the file's order. The EXPECT does not end the lambda, so the `if` keeps a failed load
  // from being dereferenced.
  auto ask_ids = [] {
    std::vector<std::string> ids;
    auto asks = run(remote::load_remote_asks());
    EXPECT_TRUE(asks) << asks.error();
    if (asks)
      for (const auto& a : *asks) ids.push_back(a.id);
    return ids;
  };
  auto asker_log = [&] {
    // The log may not exist while nothing has been posted to the session; that reads as empty
    // text.
    return std::filesystem::exists(log_of("asker")) ? read_file(log_of("asker")) : std::string();
  };
  AskBackoff backoff;

  // Cut off in the middle of an entry. Neither machine can be found in it, yet both asks must
  // stay.
  write_file(home() / "servers.json", R"([{"id":"m-bee","name")");
  run(run_remote_asks(sink(), backoff));
  EXPECT_EQ(ask_ids(), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(asker_log().find("was removed"), std::string::npos);

  write_file(home() / "servers.json",
             R"([{"id":"m-bee","name":"bee","url":"http://127.0.0.1:9","off":true}])");
  run(run_remote_asks(sink(), backoff));
  // m-bee is switched off but still listed, so q1 stays; m-gone is missing from a list that
  // parses, so q2 goes.
  EXPECT_EQ(ask_ids(), std::vector<std::string>{"q1"});
  EXPECT_NE(asker_log().find(removed), std::string::npos);
}

TEST_F(RemoteAsksTest, AnAnswerGoesToTheAskingBotsNewestChatElseTheAskingSession) {
  add_session("asker");
  SessionIndexItem settled = session("settled");
  settled.archived = true;
  add(settled);
  const std::string folder = add_bot("bot-a", "Ada");
  // The bot's folder is what makes this session a chat of bot-a.
  add_session("chat-a", ApprovalPolicy::Auto, std::nullopt, folder);

  Asked ask{"q", "m", "bee", "Bea", "asker", std::nullopt, AskState::Waiting};
  EXPECT_EQ(run(answer_target(ask)), std::optional<std::string>("asker"));
  ask.bot_id = "bot-a";
  // The asking session still exists and could take the answer, but the bot's chat comes first.
  EXPECT_EQ(run(answer_target(ask)), std::optional<std::string>("chat-a"));
  ask.bot_id = "no-such-bot";
  // An unknown bot does not fall back to the asking session, though "asker" is still there.
  EXPECT_EQ(run(answer_target(ask)), std::nullopt);
  // Without this the unknown bot alone would give no target, and the two checks below would prove
  // nothing about sessions.
  ask.bot_id.reset();
  ask.session_id = "settled";
  EXPECT_EQ(run(answer_target(ask)), std::nullopt) << "a settled session takes no answer";
  ask.session_id = "gone";
  EXPECT_EQ(run(answer_target(ask)), std::nullopt);
}

TEST(SettlingQuestions, DropsWhatTheAskerHeardOfAndWhatIsAWeekOld) {
  // Larger than the greatest age used, so `now - age` cannot wrap below zero: 2,000,000 - 604,800
  // = 1,395,200.
  const uint64_t now = 2'000'000;
  const remote::Answer yes{"s", "Bea", "bot-b", "yes"};
  auto question = [&](std::string id, uint64_t age, bool answered) {
    return remote::Question{std::move(id), "bot-b",   "Asker",
                            "ay",          now - age, answered ? std::optional(yes) : std::nullopt};
  };
  // A week is 7 * 86,400 = 604,800 seconds: at 604,799 a question still counts, at 604,800 it is
  // dropped.
  std::vector<remote::Question> questions{
      question("answered", 10, true),        question("open", 10, false),
      question("acked", 10, true),           question("lost", 10, true),
      question("week-less-1", 604799, true), question("week", 604800, true),
  };
  // After the questions come the ids asked for, those acknowledged, those that could not be
  // delivered, and the time. The list of questions is changed in place.
  auto settled = remote::settle_questions(
      questions, {"answered", "open", "acked", "week-less-1", "week", "never"}, {"acked"},
      {"lost", "never-here"}, now);
  // "open" is known but has no answer yet, so it is neither here nor among the gone.
  EXPECT_EQ(settled.collected.answers, (std::vector<std::pair<std::string, remote::Answer>>{
                                           {"answered", yes}, {"week-less-1", yes}}));
  // An id acknowledged and asked for at once is dropped first, then gone.
  EXPECT_EQ(settled.collected.gone, (std::vector<std::string>{"acked", "week", "never"}));
  // "never-here" matches no question, so there is nothing to report for it.
  ASSERT_EQ(settled.report.size(), 1u);
  EXPECT_EQ(settled.report[0].id, "lost");
  std::vector<std::string> kept;
  for (const auto& q : questions) kept.push_back(q.id);
  // Handing out an answer does not remove it: "answered" stays until it is acknowledged, so it can
  // be asked for again. "lost" leaves the list once it is reported.
  EXPECT_EQ(kept, (std::vector<std::string>{"answered", "open", "week-less-1"}));
}

}  // namespace
}  // namespace nolm::orchestration
