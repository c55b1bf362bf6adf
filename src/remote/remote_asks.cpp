/*
 * Keeps the list of open questions in one JSON file. Recording, moving and forgetting an ask each
 * hand update_remote_asks a small edit, and it does the locking, the read and the rewrite of the
 * whole list. An entry starts as waiting, changes state through set_ask_state and can leave
 * through forget_asks once it is delivered or undelivered.
 */
#include "remote/remote_asks.h"

#include <algorithm>

#include "base/log.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::remote {

namespace {

runtime::AsyncMutex& remote_asks_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

asio::awaitable<Result<fs::path>> remote_asks_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "remote-asks.json";
}

asio::awaitable<Result<std::vector<Asked>>> load_remote_asks() {
  auto path_or = co_await remote_asks_path();
  auto path = CO_TRY(std::move(path_or));
  auto read = co_await store::read_json_file<std::vector<Asked>>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return std::move(*read);
}

// The list is held by reference across the awaits, so the caller must keep it alive until the save
// finishes.
asio::awaitable<Result<>> save_remote_asks(const std::vector<Asked>& asks) {
  auto path_or = co_await remote_asks_path();
  auto path = CO_TRY(std::move(path_or));
  co_return co_await store::write_json_file(path, asks);
}

asio::awaitable<Result<>> update_remote_asks(AsksChange change) {
  // Held until the save is done, so two changes cannot start from the same list and lose one of
  // them.
  auto guard = co_await remote_asks_lock().lock();
  auto read = co_await load_remote_asks();
  auto asks = CO_TRY(std::move(read));
  change(asks);
  co_return co_await save_remote_asks(asks);
}

asio::awaitable<Result<>> record_remote_ask(Asked ask) {
  ask.state = AskState::Waiting;
  co_return co_await update_remote_asks(
      [&ask](std::vector<Asked>& asks) { asks.push_back(std::move(ask)); });
}

asio::awaitable<bool> set_ask_state(std::string id, AskState from, AskState to) {
  // Set during the edit but returned only after a good save: a matching ask whose write failed
  // still answers false.
  bool moved = false;
  auto updated = co_await update_remote_asks([&](std::vector<Asked>& asks) {
    auto it =
        std::ranges::find_if(asks, [&](const Asked& a) { return a.id == id && a.state == from; });
    if (it == asks.end()) return;
    it->state = to;
    moved = true;
  });
  if (!updated) {
    log_line("[remote asks err] " + log_safe(updated.error()));
    co_return false;
  }
  co_return moved;
}

asio::awaitable<void> forget_asks(std::vector<std::string> acked,
                                  std::vector<std::string> reported) {
  if (acked.empty() && reported.empty()) co_return;
  auto updated = co_await update_remote_asks([&](std::vector<Asked>& asks) {
    // The id must come in the list that fits the ask's state: an undelivered ask named in `acked`
    // stays.
    std::erase_if(asks, [&](const Asked& a) {
      return (a.state == AskState::Delivered && listed(acked, a.id)) ||
             (a.state == AskState::Undelivered && listed(reported, a.id));
    });
  });
  if (!updated) log_line("[remote asks err] " + log_safe(updated.error()));
}

}  // namespace nolm::remote
