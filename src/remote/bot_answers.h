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

// {"questions": [...]}; keys this version does not know are kept.
struct BotAnswers {
  std::vector<Question> questions;
  nlohmann::json extra;
};
NOLM_JSON_RECORD_DESC(BotAnswers,
                      record<BotAnswers>("BotAnswers",
                                         field("questions", &BotAnswers::questions, kDefault))
                          .keep_unknown(&BotAnswers::extra))

asio::awaitable<Result<fs::path>> bot_answers_path();

// The file as it is (a missing or blank file holds no questions).
asio::awaitable<Result<BotAnswers>> load_bot_answers();

// Records a question without answer, stamped now, in place of any with the
// same id.
asio::awaitable<Result<>> add_owed_answer(std::string id, std::string bot_id, std::string asker,
                                          std::optional<std::string> machine);
// Removes the question with that id; the file is written only when it held one.
asio::awaitable<Result<>> drop_owed_answer(std::string id);
// Gives the question with that id its answer (replacing an earlier one);
// nothing when no question has the id.
asio::awaitable<Result<>> record_answer(std::string id, Answer answer);
// At start-up: the questions left without an answer are dropped (the asking
// machine learns they are gone); failures are logged "[remote asks err] …".
asio::awaitable<void> prune_unanswered_questions();

}  // namespace nolm::remote
