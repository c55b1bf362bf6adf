// "bot-answers.json": questions recorded, answered and dropped under one
// lock, unanswered ones pruned at start-up, and a file
// that does not parse left exactly as it is.

#include "remote/bot_answers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::remote {
namespace {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Runs the question functions against a bot-answers.json in a temporary home folder and checks
// both the loaded record and the raw bytes on disk. The fixture sets NOLM_HOME, and run() waits
// for one coroutine to finish, so steps within a test happen strictly in order; the concurrency
// test instead spawns its work on the runtime's executor and collects futures. Tests that expect
// no write compare bytes, because an untouched file and a rewritten one can hold the same
// questions.
class BotAnswersTest : public ::testing::Test {
 protected:
  // The constructor body runs after env_ is built, so the data folder is forgotten with NOLM_HOME
  // already pointing at home_.
  BotAnswersTest() : env_("NOLM_HOME", home_.path().c_str()) { store::forget_data_dir_for_tests(); }
  ~BotAnswersTest() override { store::forget_data_dir_for_tests(); }
  fs::path file() const { return home_ / "bot-answers.json"; }
  template <class A>
  auto run(A awaitable) {
    return runtime::block_on(std::move(awaitable));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto read = run(load_bot_answers());
    // A fatal assertion cannot be used in a function that returns a value, so a failed load is
    // recorded here and the caller gets an empty list.
    EXPECT_TRUE(read) << read.error();
    if (read) {
      for (const auto& q : read->questions) out.push_back(q.id);
    }
    return out;
  }

  // Has to stay declared before env_: members are built in declaration order, and env_ takes its
  // value from home_.path().
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(BotAnswersTest, QuestionsAreReplacedAnsweredAndDroppedByTheirIds) {
  run(record_question("a", "b1", "Asker", std::nullopt));
  run(record_question("b", "b1", "Other", "laptop"));
  // Recording a known id again removes the old question and appends the new one, so the order
  // turns from a, b into b, a.
  run(record_question("a", "b2", "Again", std::nullopt));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(run(record_answer("b", Answer{"s", "Ada", "b1", "yes"})));
  // An unknown id is still a success; the caller cannot tell from the result that nothing was
  // stored.
  ASSERT_TRUE(run(record_answer("missing", Answer{"s", "Ada", "b1", "no"})));
  auto read = run(load_bot_answers());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->questions[0].answer, (Answer{"s", "Ada", "b1", "yes"}));
  EXPECT_EQ(read->questions[1].bot_id, "b2");
  EXPECT_EQ(read->questions[1].asker, "Again");
  EXPECT_FALSE(read->questions[1].answer);
  // The pretty form with "machine" written as null when none.
  EXPECT_NE(read_file(file()).find("\"machine\": null"), std::string::npos) << read_file(file());
  run(forget_question("a"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b"}));
}

// An answer to a question the file no longer holds writes nothing: no file
// is made, and one that is there keeps its bytes.
TEST_F(BotAnswersTest, AnAnswerToNoKnownQuestionChangesNothing) {
  ASSERT_TRUE(run(record_answer("gone", Answer{"s", "Ada", "b1", "late"})));
  EXPECT_FALSE(fs::exists(file()));
  // Written compactly, unlike the indented form the save produces, so even a rewrite with the same
  // content would change the bytes.
  const std::string text =
      R"({"questions":[{"id":"a","botId":"b1","asker":"x","machine":null,"at":1}]})";
  write_file(file(), text);
  ASSERT_TRUE(run(record_answer("gone", Answer{"s", "Ada", "b1", "late"})));
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(BotAnswersTest, StartUpDropsTheUnansweredAndRewritesOnlyWhenItDroppedOne) {
  write_file(file(), R"({"questions":[
    {"id":"1","botId":"b","asker":"x","machine":null,"at":1},
    {"id":"2","botId":"b","asker":"x","machine":null,"at":1,
     "answer":{"sessionId":"s","title":"t","botId":"b","text":"done"}},
    {"id":"3","botId":"b","asker":"x","machine":"m","at":1}],"later":{"k":1}})");
  run(prune_unanswered_questions());
  EXPECT_EQ(ids(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(read_file(file()).find("\"later\""), std::string::npos)
      << "the file holds its questions alone";
  // The second prune finds only the answered question 2. The time is compared as well as the text,
  // since saving the same record again would give the same text.
  const auto stamp = fs::last_write_time(file());
  const std::string text = read_file(file());
  run(prune_unanswered_questions());
  EXPECT_EQ(fs::last_write_time(file()), stamp);
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(BotAnswersTest, SavingWritesThePrettyFile) {
  BotAnswers answers;
  answers.questions.push_back(Question{.id = "q", .bot_id = "b", .asker = "x"});
  ASSERT_TRUE(run(save_bot_answers(answers)));
  const std::string text = read_file(file());
  // Pins the exact layout: two-space indent, no final newline, a null machine, and no "answer" key
  // while there is none.
  EXPECT_EQ(text,
            "{\n  \"questions\": [\n    {\n      \"id\": \"q\",\n      \"botId\": \"b\",\n"
            "      \"asker\": \"x\",\n      \"machine\": null,\n      \"at\": 0\n    }\n  ]\n}");
  EXPECT_EQ(ids(), (std::vector<std::string>{"q"}));
}

TEST_F(BotAnswersTest, AFileThatDoesNotParseIsReportedAndNeverWrittenOver) {
  // Valid JSON with a record of the wrong shape, as the id is a number; this too counts as not
  // parsing.
  const std::string broken = R"({"questions": [{"id": 1}]})";
  write_file(file(), broken);
  EXPECT_FALSE(run(record_answer("a", Answer{})));
  // Recording, forgetting and the start-up prune log the failure and
  // never fail their callers.
  auto logged_by = [&](auto awaitable) {
    ::testing::internal::CaptureStderr();
    run(std::move(awaitable));
    return ::testing::internal::GetCapturedStderr();
  };
  for (const std::string& logged :
       {logged_by(record_question("a", "b", "x", std::nullopt)), logged_by(forget_question("a")),
        logged_by(prune_unanswered_questions())})
    EXPECT_EQ(logged.rfind("[remote asks err] could not parse", 0), 0u) << logged;
  EXPECT_EQ(read_file(file()), broken);
}

TEST_F(BotAnswersTest, ConcurrentChangesLoseNoQuestion) {
  auto& rt = runtime::Runtime::global();
  std::vector<std::future<void>> recorded;
  for (int i = 0; i < 40; ++i) {
    recorded.push_back(boost::asio::co_spawn(
        rt.executor(), record_question("q" + std::to_string(i), "b", "x", std::nullopt),
        boost::asio::use_future));
  }
  // An answer may run before its question is recorded. It then stores nothing and still succeeds,
  // so the test checks success and the number of questions, not the answers.
  std::vector<std::future<Result<>>> done;
  for (int i = 0; i < 40; i += 2) {
    done.push_back(boost::asio::co_spawn(
        rt.executor(), record_answer("q" + std::to_string(i), Answer{"s", "t", "b", "a"}),
        boost::asio::use_future));
  }
  for (auto& f : recorded) f.get();
  for (auto& f : done) ASSERT_TRUE(f.get());
  auto read = run(load_bot_answers());
  ASSERT_TRUE(read);
  // Were loading and saving not under one lock, two recordings could start from the same list and
  // the later save would lose the other's question, giving fewer than 40.
  EXPECT_EQ(read->questions.size(), 40u);
}

}  // namespace
}  // namespace nolm::remote
