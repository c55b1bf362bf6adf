#pragma once
// "bot-answers.json": the questions that sessions on other machines asked
// this machine's bots, kept until the asking machine collects the answers.
// Every read-change-write holds one process-wide lock. A file that cannot
// be read or parsed fails the change and is never written over.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "remote/remote_asks.h"

namespace nolm::remote {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// {"questions": [...]}.
struct BotAnswers {
  std::vector<Question> questions;
};
NOLM_JSON_RECORD(BotAnswers, "BotAnswers", field("questions", &BotAnswers::questions, kDefault))

asio::awaitable<Result<fs::path>> bot_answers_path();

// The file as it is (a missing or blank file holds no questions).
asio::awaitable<Result<BotAnswers>> load_bot_answers();

// Writes the file, pretty-printed with a two-space indent, in one atomic
// step. The caller holds the file's lock.
asio::awaitable<Result<>> save_bot_answers(const BotAnswers& answers);

// Records a question without answer, stamped now, in place of any with the
// same id. A failure is logged "[remote asks err] …": the ask goes ahead.
asio::awaitable<void> record_question(std::string id, std::string bot_id, std::string asker,
                                      std::optional<std::string> machine);
// Removes the question with that id; a failure is logged as above.
asio::awaitable<void> forget_question(std::string id);
// Gives the question with that id its answer (replacing an earlier one);
// nothing when no question has the id.
asio::awaitable<Result<>> record_answer(std::string id, Answer answer);
// What an asking machine's collection does to the questions: reports the
// answered ones it asks about and the ones gone, drops the ones it
// acknowledged or could not pass back, and the ones a week old. `report`
// gets, in file order, the questions whose answer could not be passed back.
struct Settled {
  Collected collected;
  std::vector<Question> report;
};
Settled settle_questions(std::vector<Question>& questions, const std::vector<std::string>& asks,
                         const std::vector<std::string>& ack,
                         const std::vector<std::string>& undelivered, uint64_t now);

// settle_questions on the file under its lock, saved when a question was
// dropped. The bots are told by collect_bot_answers, after the lock is
// released.
asio::awaitable<Result<Settled>> settle_saved_questions(std::vector<std::string> asks,
                                                        std::vector<std::string> ack,
                                                        std::vector<std::string> undelivered);

// At start-up: the questions left without an answer are dropped (the asking
// machine learns they are gone); failures are logged "[remote asks err] …".
asio::awaitable<void> prune_unanswered_questions();

}  // namespace nolm::remote
