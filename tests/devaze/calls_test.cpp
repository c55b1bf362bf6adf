// The request book of one connection, the reply slots and how a wait ends.
#include <gtest/gtest.h>

#include "server/calls.h"

namespace nolm::devaze {
namespace {

// Dereferences the result without checking it, so the text must be valid JSON; it is meant for the
// fixed frames in these tests.
json::Value parse_calls(std::string_view text) { return *json::from_str<json::Value>(text); }

// Writes a command through the book, stores the frame's text in frame and returns the slot on
// which its answer will appear. The slot is shared with the reply sender inside the command, so
// the test can watch it while the book waits for the answer.
std::shared_ptr<PendingAnswer> command_into(RequestBook& book, std::string& frame, std::string name,
                                            json::Value args = object()) {
  auto slot = std::make_shared<PendingAnswer>();
  frame =
      book.write(Command{std::move(name), std::move(args), std::make_shared<ReplySender>(slot)});
  return slot;
}

TEST(DevazeCalls, FramesAndIdsOfOneConnection) {
  RequestBook book;
  // Ids start at 1 and rise by one for each write, whatever kind of request it is: the two
  // refreshes take 1 and 2, and the command after them takes 3.
  EXPECT_EQ(book.write(RefreshSessions{}),
            R"({"id":1,"cmd":"list_session_index_items","args":{"archived":false}})");
  EXPECT_EQ(book.write(RefreshBots{}), R"({"id":2,"cmd":"list_bots","args":{}})");
  std::string frame;
  // Arguments keep the order they were built in.
  command_into(book, frame, "get_session_by_id",
               object({{"sessionId", json::Value::string("s")},
                       {"turns", json::Value::unsigned_number(0)}}));
  EXPECT_EQ(frame, R"({"id":3,"cmd":"get_session_by_id","args":{"sessionId":"s","turns":0}})");
}

TEST(DevazeCalls, AnswersRouteByIdTable) {
  RequestBook book;
  // The two refreshes use up ids 1 and 2, so the commands a, b, c and d are 3, 4, 5 and 6.
  book.write(RefreshSessions{});
  book.write(RefreshBots{});
  std::string frame;
  auto a3 = command_into(book, frame, "a");
  auto a4 = command_into(book, frame, "b");
  auto a5 = command_into(book, frame, "c");
  auto a6 = command_into(book, frame, "d");

  // Answers in another order than the calls.
  EXPECT_FALSE(book.route_answer(6, parse_calls(R"({"id":6,"err":{"code": 2, "x": [1]}})")));
  // A frame with neither "ok" nor "err" counts as a success with null. route_answer gives nothing
  // back for a command, because the result goes to the command's slot.
  EXPECT_FALSE(book.route_answer(4, parse_calls(R"({"id":4})")));
  EXPECT_FALSE(book.route_answer(3, parse_calls(R"({"id":3,"ok":{"b":1,"a":2}})")));
  // An id the book never gave out is ignored.
  EXPECT_FALSE(book.route_answer(99, parse_calls(R"({"id":99,"ok":1})")));
  // An "err" that isn't a string becomes its compact JSON text, so the spaces of the incoming
  // frame are gone.
  EXPECT_EQ(a6->peek(), PendingAnswer::Outcome(AppAnswer::failure(R"({"code":2,"x":[1]})")));
  EXPECT_EQ(a4->peek(), PendingAnswer::Outcome(AppAnswer::success(json::Value::null())));
  EXPECT_EQ(a3->peek(),
            PendingAnswer::Outcome(AppAnswer::success(parse_calls(R"({"b":1,"a":2})"))));
  // c, with id 5, is left open on purpose for fail_all at the end.
  EXPECT_FALSE(a5->settled());
  // A second answer for a settled id is ignored.
  EXPECT_FALSE(book.route_answer(3, parse_calls(R"({"id":3,"err":"late"})")));
  EXPECT_EQ(a3->peek(),
            PendingAnswer::Outcome(AppAnswer::success(parse_calls(R"({"b":1,"a":2})"))));

  // The link's own lists: an "err" or a list that does not read gives nothing.
  RequestBook lists;
  lists.write(RefreshSessions{});
  lists.write(RefreshSessions{});
  lists.write(RefreshBots{});
  EXPECT_FALSE(lists.route_answer(1, parse_calls(R"({"id":1,"err":"no"})")));
  // A null title makes the whole list unreadable, so no sessions message comes out of it.
  EXPECT_FALSE(lists.route_answer(2, parse_calls(R"({"id":2,"ok":[{"title":null}]})")));
  // The error used up id 1, so even a readable list under that id is now refused.
  EXPECT_FALSE(lists.route_answer(1, parse_calls(R"({"id":1,"ok":[]})")));  // already answered
  // Answers to the link's own refreshes have no slot; they come back as an app message of the kind
  // that id asked for.
  auto bots = lists.route_answer(3, parse_calls(R"({"id":3,"ok":[{"id":"b","path":"/p"}]})"));
  ASSERT_TRUE(bots);
  EXPECT_EQ(std::get<app::Bots>(*bots).bots.at(0).path, "/p");

  RequestBook fresh;
  fresh.write(RefreshSessions{});
  auto sessions = fresh.route_answer(1, parse_calls(R"({"id":1,"ok":[{"sessionId":"s"}]})"));
  ASSERT_TRUE(sessions);
  EXPECT_EQ(std::get<app::Sessions>(*sessions).sessions.at(0).sessionId, "s");

  // c is the only command still waiting, and losing the connection settles it with the given
  // reason instead of leaving it open.
  book.fail_all(kDropped);
  EXPECT_EQ(a5->peek(), PendingAnswer::Outcome(AppAnswer::failure(kDropped)));
}

// An id must be a whole number of zero or more. Negative, text and fractional ids, a frame without
// an id and a frame that isn't an object all give nullopt.
TEST(DevazeCalls, AnswerIdsAndCoalescing) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"({"id": 3})", 3},
      {R"({"id": 0})", 0},
      {R"({"id": -3})", std::nullopt},
      {R"({"id": "3"})", std::nullopt},
      {R"({"id": 3.5})", std::nullopt},
      {R"({"event": "x"})", std::nullopt},
      {R"([3])", std::nullopt},
  };
  for (const auto& [frame, id] : cases) EXPECT_EQ(answer_id(parse_calls(frame)), id) << frame;

  std::vector<AppRequest> burst;
  burst.push_back(RefreshSessions{});
  burst.push_back(RefreshBots{});
  burst.push_back(RefreshSessions{});
  burst.push_back(RefreshBots{});
  burst.push_back(RefreshSessions{});
  auto kept = coalesce(std::move(burst));
  // Only the session refreshes are merged, into the earliest one. Of the positions 0 to 4, the
  // session refreshes at 2 and 4 go, while 0, 1 and 3 stay in order, so both bot refreshes
  // survive.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RefreshSessions>(kept[0]));
  EXPECT_TRUE(std::holds_alternative<RefreshBots>(kept[1]));
  EXPECT_TRUE(std::holds_alternative<RefreshBots>(kept[2]));
}

// A wait can end as settled with no answer inside, which means the request was cancelled; that
// gets a different message from one that ran out of time.
TEST(DevazeCalls, WaitsResolveTable) {
  const AppAnswer value = AppAnswer::success(json::Value::string("x"));
  const AppAnswer error = AppAnswer::failure("boom");
  struct Case {
    WaitEnd end;
    PendingAnswer::Outcome outcome;
    AppAnswer expected;
  };
  const Case cases[] = {
      {WaitEnd::Settled, value, value},
      {WaitEnd::Settled, error, error},
      {WaitEnd::Settled, std::nullopt, AppAnswer::failure("No answer from Nolm.")},
      {WaitEnd::TimedOut, std::nullopt, AppAnswer::failure("Nolm didn't answer in time.")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_wait(c.end, c.outcome), c.expected);

  // A queue that is closed drops the request at once: cancelled.
  auto queue = std::make_shared<RequestQueue>();
  queue->close();
  auto slot = call_app_command(queue, "start_transcription", object());
  // There are two layers of optional here: the outer one says the slot has settled, the empty
  // inner one that it settled without an answer. An unsettled slot would give an empty outer one.
  EXPECT_EQ(slot->peek(), std::optional<PendingAnswer::Outcome>(PendingAnswer::Outcome{}));
  // A slot settles once; a late value changes nothing.
  PendingAnswer once;
  int calls = 0;
  // Registered before the first settle and expected to fire once, although settle is called twice.
  once.on_settled([&](const PendingAnswer::Outcome&) { ++calls; });
  once.settle(value);
  once.settle(error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(once.peek(), PendingAnswer::Outcome(value));
}

TEST(DevazeCalls, FlushStopsAtTheFirstFailedWrite) {
  // Fills the caller's slot before building the sender on it, so the test keeps a view of each
  // command after it has been moved into the burst.
  auto command = [](std::shared_ptr<PendingAnswer>& slot, std::string name) {
    slot = std::make_shared<PendingAnswer>();
    return AppRequest{Command{std::move(name), object(), std::make_shared<ReplySender>(slot)}};
  };
  std::shared_ptr<PendingAnswer> first, failing, after;
  std::vector<AppRequest> burst;
  burst.push_back(command(first, "a"));
  burst.push_back(RefreshSessions{});
  burst.push_back(command(failing, "b"));
  burst.push_back(RefreshSessions{});
  burst.push_back(command(after, "c"));
  // The writer keeps what it wrote, as the book does, and fails on "b".
  RequestBook book;
  std::vector<std::string> written;
  // The request enters the book before the writer reports failure, so "b" has an id and a waiting
  // reply even though its write failed. Returning false stops the flush.
  const bool all = write_flush(std::move(burst), [&](AppRequest r) {
    const auto* c = std::get_if<Command>(&r);
    const bool fails = c && c->name == "b";
    written.push_back(book.write(std::move(r)));
    return !fails;
  });
  EXPECT_FALSE(all);
  // The three are a, the first refresh and b; nothing behind b reaches the writer.
  EXPECT_EQ(written.size(), 3u);
  // a was written and is still waiting for its answer, so a failure later in the burst mustn't
  // settle it.
  EXPECT_FALSE(first->settled());
  // The failed one waits for the drop, which answers what the book holds.
  EXPECT_FALSE(failing->settled());
  book.fail_all(kDropped);
  EXPECT_EQ(failing->peek(), PendingAnswer::Outcome(AppAnswer::failure(kDropped)));
  // The one never written is answered, not cancelled.
  EXPECT_EQ(after->peek(), PendingAnswer::Outcome(AppAnswer::failure(kNotReachable)));
}

}  // namespace
}  // namespace nolm::devaze
