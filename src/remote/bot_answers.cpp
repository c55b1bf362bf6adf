/*
 * Keeps questions in a JSON file that a change reads whole, edits in memory and writes back. The
 * changing coroutines hold one async lock from the read to the write, so two changes can't
 * overwrite each other; a failed read ends the change before anything is written. A question goes
 * in through record_question, gets its answer through record_answer and leaves when it is
 * acknowledged, undeliverable, forgotten, pruned or a week old. settle_questions is the rule
 * itself, free of file and clock, and settle_saved_questions applies it to the file.
 */
#include "remote/bot_answers.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::remote {

namespace {

runtime::AsyncMutex& bot_answers_lock() {
  // Awaited, not blocked on, because a holder keeps it across file reads and writes.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// The caller holds the lock.
asio::awaitable<Result<BotAnswers>> read_answers() {
  auto path_or = co_await bot_answers_path();
  auto path = CO_TRY(std::move(path_or));
  auto read = co_await store::read_json_file<BotAnswers>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return std::move(*read);
}

// A question is kept a week after it was asked, answered or not.
constexpr uint64_t kQuestionLifetime = 604800;

uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives 0; cast to unsigned it would be huge and make the questions look
  // expired.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

asio::awaitable<Result<fs::path>> bot_answers_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "bot-answers.json";
}

// Keeps just a reference across the write, so the caller's answers must live until the await ends.
asio::awaitable<Result<>> save_bot_answers(const BotAnswers& answers) {
  auto path_or = co_await bot_answers_path();
  auto path = CO_TRY(std::move(path_or));
  co_return co_await store::write_json_file(std::move(path), answers);
}

asio::awaitable<Result<BotAnswers>> load_bot_answers() {
  auto guard = co_await bot_answers_lock().lock();
  auto file_or = co_await read_answers();
  auto file = CO_TRY(std::move(file_or));
  co_return std::move(file);
}

namespace {

asio::awaitable<Result<>> add_question(std::string id, std::string bot_id, std::string asker,
                                       std::optional<std::string> machine) {
  auto guard = co_await bot_answers_lock().lock();
  auto file_or = co_await read_answers();
  auto file = CO_TRY(std::move(file_or));
  auto& questions = file.questions;
  // Must run before `id` is moved from below. It keeps ids unique, and a question asked again
  // loses its earlier answer.
  std::erase_if(questions, [&](const Question& q) { return q.id == id; });
  questions.push_back(Question{.id = std::move(id),
                               .bot_id = std::move(bot_id),
                               .asker = std::move(asker),
                               .machine = std::move(machine),
                               .at = now_seconds(),
                               .answer = std::nullopt});
  co_return co_await save_bot_answers(file);
}

asio::awaitable<Result<>> remove_question(std::string id) {
  auto guard = co_await bot_answers_lock().lock();
  auto file_or = co_await read_answers();
  auto file = CO_TRY(std::move(file_or));
  std::erase_if(file.questions, [&](const Question& q) { return q.id == id; });
  co_return co_await save_bot_answers(file);
}

}  // namespace

asio::awaitable<void> record_question(std::string id, std::string bot_id, std::string asker,
                                      std::optional<std::string> machine) {
  auto added =
      co_await add_question(std::move(id), std::move(bot_id), std::move(asker), std::move(machine));
  if (!added) log_line("[remote asks err] " + log_safe(added.error()));
}

asio::awaitable<void> forget_question(std::string id) {
  auto removed = co_await remove_question(std::move(id));
  if (!removed) log_line("[remote asks err] " + log_safe(removed.error()));
}

asio::awaitable<Result<>> record_answer(std::string id, Answer answer) {
  auto guard = co_await bot_answers_lock().lock();
  auto file_or = co_await read_answers();
  auto file = CO_TRY(std::move(file_or));
  auto& questions = file.questions;
  auto it = std::ranges::find(questions, id, &Question::id);
  // A question that is gone (collected, withdrawn, pruned) changes nothing.
  if (it == questions.end()) co_return Result<>{};
  it->answer = std::move(answer);
  co_return co_await save_bot_answers(file);
}

// Drops first and looks up the asks afterwards, so an id both asked and acknowledged comes back as
// gone. A question still without an answer appears in neither list, which sets it apart from a
// gone one.
Settled settle_questions(std::vector<Question>& questions, const std::vector<std::string>& asks,
                         const std::vector<std::string>& ack,
                         const std::vector<std::string>& undelivered, uint64_t now) {
  auto in = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
  };
  Settled out;
  for (const auto& q : questions) {
    // Copied out now, as the erase below destroys the questions.
    if (in(undelivered, q.id)) out.report.push_back(q);
  }
  std::erase_if(questions, [&](const Question& q) {
    // Guards the unsigned subtraction: asked at 1000 with now 990 is age 0, not a huge one. Asked
    // at 1000, a question goes once now reaches 605800.
    const uint64_t age = now > q.at ? now - q.at : 0;
    return in(ack, q.id) || in(undelivered, q.id) || age >= kQuestionLifetime;
  });
  for (const auto& id : asks) {
    auto it = std::ranges::find(questions, id, &Question::id);
    if (it == questions.end()) {
      out.collected.gone.push_back(id);
    } else if (it->answer) {
      out.collected.answers.emplace_back(id, *it->answer);
    }
  }
  return out;
}

asio::awaitable<Result<Settled>> settle_saved_questions(std::vector<std::string> asks,
                                                        std::vector<std::string> ack,
                                                        std::vector<std::string> undelivered) {
  auto guard = co_await bot_answers_lock().lock();
  auto file_or = co_await read_answers();
  auto file = CO_TRY(std::move(file_or));
  auto& questions = file.questions;
  const size_t before = questions.size();
  Settled settled = settle_questions(questions, asks, ack, undelivered, now_seconds());
  // settle_questions removes but neither adds nor edits, so an equal count means there is nothing
  // to write.
  if (questions.size() != before) {
    // A failed save ends the call here, before the answers and reports are handed out.
    CO_TRY_VOID(co_await save_bot_answers(file));
  }
  co_return settled;
}

asio::awaitable<void> prune_unanswered_questions() {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) {
    log_line("[remote asks err] " + log_safe(file.error()));
    co_return;
  }
  // Answered questions stay for collection; with none dropped the file isn't rewritten.
  if (std::erase_if(file->questions, [](const Question& q) { return !q.answer; }) == 0) {
    co_return;
  }
  auto saved = co_await save_bot_answers(*file);
  if (!saved) log_line("[remote asks err] " + log_safe(saved.error()));
}

}  // namespace nolm::remote
