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
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

struct AnswersFile {
  fs::path path;
  BotAnswers answers;
};

// The caller holds the lock.
asio::awaitable<Result<AnswersFile>> read_answers() {
  auto path = co_await bot_answers_path();
  if (!path) co_return std::unexpected(path.error());
  auto read = co_await store::read_json_file<BotAnswers>(*path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return AnswersFile{.path = std::move(*path), .answers = std::move(*read)};
}

uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

asio::awaitable<Result<fs::path>> bot_answers_path() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  co_return *dir / "bot-answers.json";
}

asio::awaitable<Result<BotAnswers>> load_bot_answers() {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) co_return std::unexpected(file.error());
  co_return std::move(file->answers);
}

asio::awaitable<Result<>> add_owed_answer(std::string id, std::string bot_id, std::string asker,
                                          std::optional<std::string> machine) {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) co_return std::unexpected(file.error());
  auto& questions = file->answers.questions;
  std::erase_if(questions, [&](const Question& q) { return q.id == id; });
  questions.push_back(Question{.id = std::move(id),
                               .bot_id = std::move(bot_id),
                               .asker = std::move(asker),
                               .machine = std::move(machine),
                               .at = now_seconds(),
                               .answer = std::nullopt});
  co_return co_await store::write_json_file(file->path, file->answers);
}

asio::awaitable<Result<>> drop_owed_answer(std::string id) {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) co_return std::unexpected(file.error());
  if (std::erase_if(file->answers.questions, [&](const Question& q) { return q.id == id; }) == 0) {
    co_return Result<>{};
  }
  co_return co_await store::write_json_file(file->path, file->answers);
}

asio::awaitable<Result<>> record_answer(std::string id, Answer answer) {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) co_return std::unexpected(file.error());
  auto& questions = file->answers.questions;
  auto it = std::ranges::find(questions, id, &Question::id);
  if (it == questions.end()) co_return Result<>{};
  it->answer = std::move(answer);
  co_return co_await store::write_json_file(file->path, file->answers);
}

asio::awaitable<void> prune_unanswered_questions() {
  auto guard = co_await bot_answers_lock().lock();
  auto file = co_await read_answers();
  if (!file) {
    log_line("[remote asks err] " + log_safe(file.error()));
    co_return;
  }
  if (std::erase_if(file->answers.questions, [](const Question& q) { return !q.answer; }) == 0) {
    co_return;
  }
  auto saved = co_await store::write_json_file(file->path, file->answers);
  if (!saved) log_line("[remote asks err] " + log_safe(saved.error()));
}

}  // namespace nolm::remote
