// Deliveries against the fake push service: who is sent what, in which
// order, what holds a push back, what the answers teach, and the bound on
// deliveries at once.

#include "push/delivery.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/viewing.h"
#include "bots/bot_list.h"
#include "json/codec.h"
#include "push/push_service.h"
#include "push_fixture.h"
#include "store/session_index.h"

namespace nolm::push {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Apart from the two queue tests at the end, a test here writes a phone list and a session index
// into a scratch home, plans the fake service's answers, runs send_push to its end and compares
// the stderr log, the request bodies and the list left on disk. Planned answers are handed out in
// the order requests arrive, so a plan follows the sending order, which is the reverse of the
// file's. The viewing records run on a clock moved by an offset instead of waiting. The queue
// tests put a PushQueue in front, first with send_push behind it, then with a gated coroutine that
// sends nothing.
constexpr const char* kSession = "sess-0123456789";

class Delivery : public PushTest {
 protected:
  // The base class has already pointed NOLM_HOME at the scratch folder, so the index saved here
  // lands there. The clock callback reads members of this object, which is why the destructor has
  // to take it out again.
  Delivery() {
    analytics::set_view_clock_for_tests([this] { return start_ + offset_.load(); });
    records::SessionIndexItem plain;
    plain.session_id = kSession;
    plain.cwd = (home() / "work").string();
    plain.title = "Plain title";
    plain.created = "2026-01-02T09:00:00.000Z";
    entries_.push_back(plain);
    save_index();
  }
  ~Delivery() override {
    // Connections 1 and 2 are the ones the tests report viewing for. Those records live outside
    // the fixture, so left behind they could hold back the pushes of a later test.
    for (std::uint64_t c : {1, 2}) analytics::forget_connection(c);
    analytics::set_view_clock_for_tests(nullptr);
  }
  // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, hence
  // this helper. It writes the whole of entries_, so a test appends to the list first and then
  // saves again.
  void save_index() { ASSERT_TRUE(run(store::save_index(entries_))); }

  // The fake keeps a request's body as text, so it is parsed here. The order is that of arrival,
  // and the list grows over the whole test: a second delivery's bodies follow the first's.
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const Json& r : site_.requests("POST /api/push/send")) {
      out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  void plan_sends(const Json& answers) { site_.plan("POST /api/push/send", answers); }
  // The log of one delivery.
  std::string deliver(Json payload, const std::string& session = kSession) {
    ::testing::internal::CaptureStderr();
    // Blocks until the delivery has ended, so both the captured log and sent() are complete when
    // deliver returns.
    run(send_push(session, std::move(payload)));
    return ::testing::internal::GetCapturedStderr();
  }
  static Json done() { return {{"kind", "done"}, {"body", "Fixed it"}}; }
  // A phone stored with a device name needs no name lookup, so tests using this helper see send
  // requests alone.
  static Json named(const std::string& h, const std::string& tag, const std::string& device,
                    Json off = Json::array()) {
    return {{"handle", handle(h)}, {"tag", tag}, {"off", off}, {"device", device}};
  }

  std::vector<records::SessionIndexItem> entries_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the test thread moves it while the clock callback may be read from a runtime
  // thread.
  std::atomic<std::chrono::steady_clock::duration> offset_{};
};

// Phone B stands last in the file and is therefore asked first, which is why its answer leads the
// plan. The log shortens the session id to its first eight characters, "sess-012".
TEST_F(Delivery, OncePerWantingPhoneNewestFirstWithTheSessionsDetails) {
  write_phones(Json::array(
      {named("A", "srv1", "Pixel"), named("B", "srv2", "Phone", Json::array({"question"}))}));
  plan_sends(Json::array({answer(200, {{"phone", "Phone"}}), answer(200, {{"phone", "Pixel"}})}));
  std::string log = deliver(done());
  EXPECT_EQ(log, "[push] done in sess-012 delivered 2 time(s), 0 handle(s) dropped\n");
  auto requests = site_.requests("POST /api/push/send");
  ASSERT_EQ(requests.size(), 2u);
  // Keys in byte order, no credential but the handle.
  EXPECT_EQ(requests[0]["body"],
            R"({"body":"Fixed it","bot":null,"handle":")" + handle("B") +
                R"(","kind":"done","open":null,"server":"srv2","session":"sess-0123456789",)"
                R"("title":"Plain title"})");
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  EXPECT_EQ(sent()[1]["handle"], handle("A"));
  EXPECT_TRUE(site_.requests("POST /api/push/phone").empty()) << "both were named";

  // B turned questions off; a "ready" push keeps its title and gets no bot.
  plan_sends(Json::array({answer(200)}));
  // Only A wants questions, so the two requests from before become three, and the third carries
  // A's tag "srv1".
  deliver({{"kind", "question"}, {"body", "Which?"}, {"request", "r"}, {"question", nullptr}});
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2]["server"], "srv1");
  // B turned off questions only, so both phones get this one: 3 + 2 = 5. The payload's own title
  // wins over the index's "Plain title".
  deliver({{"kind", "ready"}, {"body", "Ready to merge"}, {"title", "Card title"}});
  ASSERT_EQ(sent().size(), 5u);
  EXPECT_EQ(sent()[4]["title"], "Card title");
  EXPECT_FALSE(sent()[4].contains("bot"));
  EXPECT_EQ(file_json()[0]["device"], "Pixel") << "names the service repeats change nothing";
}

// Three separate reasons to stay silent: no phone file at all, a sole phone that turned "done"
// off, and a session id the index does not hold. None of them leaves even a summary line in the
// log.
TEST_F(Delivery, NoPhoneOrNoTargetSendsNothingAndSaysNothing) {
  EXPECT_EQ(deliver(done()), "");
  write_phones(Json::array({named("A", "1", "P", Json::array({"done"}))}));
  EXPECT_EQ(deliver(done()), "");
  write_phones(Json::array({named("A", "1", "P")}));
  EXPECT_EQ(deliver(done(), "unknown-session"), "");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Delivery, AClientAtItsComputerOrShowingTheChatHoldsThePush) {
  write_phones(Json::array({named("A", "1", "P")}));
  plan_sends(Json::array({answer(200)}));
  bots::Bot bot{.id = "b", .name = "Bo", .path = (home() / "bot").string()};
  nolm::testing::write_file(home() / "bots.json", json::to_string(std::vector{bot}));
  // A session counts as a chat of the bot because its cwd is the bot's path. The two chats differ
  // in creation time, so the test can tell the newest one from the task's parent.
  auto chat = [&](std::string id, std::string created) {
    records::SessionIndexItem e;
    e.session_id = std::move(id);
    e.cwd = bot.path;
    e.created = std::move(created);
    return e;
  };
  entries_.push_back(chat("bot-chat-old", "2026-01-02T08:00:00.000Z"));
  entries_.push_back(chat("bot-chat-new", "2026-01-02T09:30:00.000Z"));
  records::SessionIndexItem task;
  task.session_id = "task-of-the-bot";
  task.cwd = (home() / "work").string();
  // The task works in another folder and is tied to the bot only through its parent, the older
  // chat. It is the newest session of all, yet it must not be taken for the chat to open.
  task.parent_session_id = "bot-chat-old";
  task.created = "2026-01-02T10:00:00.000Z";
  entries_.push_back(task);
  save_index();

  analytics::record_presence(1, true);
  EXPECT_EQ(deliver(done()),
            "[push] done in sess-012 held: a client's reader is at their computer\n");
  // Presence was recorded at 0 s. At 60 s the log names the shown chat as the reason, and that
  // record is itself made at 60 s.
  offset_ = 60s;
  analytics::record_shown_chats(2, {kSession});
  EXPECT_EQ(deliver(done()), "[push] done in sess-012 held: a client shows its chat\n");
  // For a bot's task, any chat of its bot holds it.
  analytics::record_shown_chats(2, {"bot-chat-old"});
  EXPECT_EQ(deliver(done(), "task-of-the-bot"),
            "[push] done in task-of- held: a client shows its chat\n");
  EXPECT_TRUE(sent().empty());
  // Now 60 s have passed since the chats were last reported, and neither record holds the push any
  // longer. The held attempts sent nothing, so this is the first request.
  offset_ = 120s;
  EXPECT_EQ(deliver(done(), "task-of-the-bot"),
            "[push] done in task-of- delivered 1 time(s), 0 handle(s) dropped\n");
  ASSERT_EQ(sent().size(), 1u);
  // The push opens the newer chat although the task's parent is the older one. The bot field stays
  // null, since the session pushed about is a task and not a chat.
  EXPECT_EQ(sent()[0]["open"], "bot-chat-new");
  EXPECT_EQ(sent()[0]["bot"], nullptr);
}

// The five answers in turn: a 65-character name counts as delivered but is not stored, an empty
// 200 is delivered, 403 and 502 are logged and keep the phone, and 410 drops it. That makes 2
// delivered and 1 dropped.
TEST_F(Delivery, WhatTheAnswersTeach) {
  write_phones(
      Json::array({named("gone", "1", "G"), named("bad", "2", "B"), named("refused", "3", "R"),
                   named("quiet", "4", "Q"), named("long", "5", "L")}));
  // Newest first: long, quiet, refused, bad, gone.
  plan_sends(Json::array({answer(200, {{"phone", std::string(65, 'x')}}), answer(200),
                          answer(403, {{"error", "not\nyours"}}), answer(502, "<html>oops"),
                          answer(410)}));
  std::string log = deliver(done());
  // The line break inside the service's error text is logged as a backslash and an n, so an answer
  // cannot spread over several log lines. A body that is not JSON gives "no reason given".
  EXPECT_EQ(log,
            "[push] relay answered 403 Forbidden: not\\nyours\n"
            "[push] relay answered 502 Bad Gateway: no reason given\n"
            "[push] done in sess-012 delivered 2 time(s), 1 handle(s) dropped\n");
  Json handles = Json::array();
  for (const Json& p : file_json()) handles.push_back(p["handle"]);
  EXPECT_EQ(handles, Json({handle("bad"), handle("refused"), handle("quiet"), handle("long")}));
  // Index 3 is "long", which keeps its stored name "L" in place of the overlong one.
  EXPECT_EQ(file_json()[3]["device"], "L");
}

// The lookup for "new" brings no name, so both phones are still targets when sending starts. The
// answer to the first send then names it "Pix", the name "old" already has, and the older entry
// goes before its turn comes.
TEST_F(Delivery, TheOlderRegistrationOfOnePhoneIsDroppedUnsent) {
  write_phones(Json::array({named("old", "1", "Pix"), {{"handle", handle("new")}, {"tag", "2"}}}));
  plan_lookups(Json::array({answer(200, Json::object())}));
  plan_sends(Json::array({answer(200, {{"phone", "Pix"}})}));
  EXPECT_EQ(deliver(done()), "[push] done in sess-012 delivered 1 time(s), 1 handle(s) dropped\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{handle("new")}) << "the unnamed one first";
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["handle"], handle("new"));
  EXPECT_EQ(file_json(), Json::parse(R"([{"handle":")" + handle("new") +
                                     R"(","tag":"2","off":[],"device":"Pix"}])"));
}

// A 410 to the lookup removes the phone before the sending begins. The summary counts only handles
// dropped while sending, so it says 0 although the file ends up empty.
TEST_F(Delivery, APhoneTheLookupFindsGoneIsNoTarget) {
  write_phones(Json::array({{{"handle", handle("A")}, {"tag", "1"}}}));
  plan_lookups(Json::array({answer(410)}));
  EXPECT_EQ(deliver(done()), "[push] done in sess-012 delivered 0 time(s), 0 handle(s) dropped\n");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(Delivery, AnUnreachableServiceIsLoggedPerPhone) {
  write_phones(Json::array({named("A", "1", "P"), named("B", "2", "Q")}));
  // A limit of 300 ms against answers 3 s late (ten times the margin).
  set_push_limits({300ms, 300ms});
  plan_sends(Json::array({answer(200, Json::object(), 3000)}));
  std::string log = deliver(done());
  // The limits are global, so the defaults are put back before later tests send anything.
  set_push_limits({});
  // One line for each of the two phones and one summary: the first timeout does not end the
  // delivery.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_TRUE(log.starts_with("[push] relay unreachable: ")) << log;
  EXPECT_NE(log.find("delivered 0 time(s), 0 handle(s) dropped"), std::string::npos) << log;
}

// The program's exit stops the deliveries: the running one gives its
// request up at once, not at the answer, the waiting one never goes, and
// none starts after.
TEST_F(Delivery, AStoppedQueueGivesUpItsRequestAndStartsNoMore) {
  write_phones(Json::array({{{"handle", handle("a")}, {"tag", "t"}, {"device", "Phone"}}}));
  plan_sends(Json::array({answer(200, Json::object(), 60000)}));
  // The queue's callback needs the queue itself, which does not exist yet while its constructor
  // takes the callback. The pointer is filled in before the first enqueue, so it is never read
  // while null.
  PushQueue* self = nullptr;
  PushQueue queue(1, 8, [&self](std::string session, Json payload) {
    return send_push(std::move(session), std::move(payload), [&self] { return self->stopping(); });
  });
  self = &queue;
  ::testing::internal::CaptureStderr();
  queue.enqueue(kSession, done());
  queue.enqueue(kSession, done());
  // Waits until the first request has reached the fake, so that stop meets a delivery in the
  // middle of its request. The second one is still waiting, as the queue runs one at a time.
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }, 30s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(queue.stop(20s)));
  // The planned answer comes after 60 s, so ending within 10 s shows that the request was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  queue.enqueue(kSession, done());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[push] relay unreachable: the request was given up\n"), std::string::npos)
      << log;
  EXPECT_EQ(sent().size(), 1u);
}

// Deliveries waiting behind 4 that hang: 256 wait, the rest are dropped,
// and no more than 4 ever run at once.
TEST(PushQueueBound, FourRunAndTwoHundredFiftySixWait) {
  struct Gate {
    std::atomic<int> running = 0, most = 0, done = 0;
    std::atomic<bool> open = false;
  };
  // Shared with the callback, so the counters stay valid for as long as either side holds them.
  auto gate = std::make_shared<Gate>();
  PushQueue queue(4, 256, [gate](std::string, Json) -> asio::awaitable<void> {
    int now = ++gate->running;
    // Raises the peak to now without a lock. A failed exchange loads the current peak into seen,
    // and the loop ends once that is at least now, so a smaller value never overwrites a larger
    // one.
    for (int seen = gate->most; seen < now && !gate->most.compare_exchange_weak(seen, now);) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Awaiting a short timer instead of blocking leaves the runtime's threads free for the other
    // deliveries.
    while (!gate->open) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    --gate->running;
    ++gate->done;
  });
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i)
    queue.enqueue("burst-session-" + std::to_string(i), {{"kind", "done"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "[push] done in burst-se dropped: too many pushes waiting\n";
  size_t dropped = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++dropped;
  // 300 enqueued, less 4 running and 256 waiting, leaves 40 to drop. All the ids shorten to
  // "burst-se", so one line matches every drop.
  EXPECT_EQ(dropped, 40u) << log.substr(0, 300);
  ASSERT_TRUE(eventually([&] { return gate->running == 4; }, 30s));
  gate->open = true;
  // 4 + 256 = 260 must finish: those that waited are run, not lost.
  ASSERT_TRUE(eventually([&] { return gate->done == 260; }, 30s));
  EXPECT_EQ(gate->most.load(), 4);
}

}  // namespace
}  // namespace nolm::push
