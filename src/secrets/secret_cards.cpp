/*
 * Keeps the open cards in two places, the file "pending.json" and a copy in memory. Changes run
 * load_pending, edit, save_pending under secrets_lock(), which the callers take, as neither
 * function locks it itself. save_pending moves the memory copy on only after the file is written,
 * and load_pending falls back on that copy when the file is damaged. Readers that need no file
 * access take pending_secrets_snapshot, guarded by a separate short lock.
 */
#include "secrets/secret_cards.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "secrets/secret_store.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::secrets {

namespace {

// The cards as "pending.json" was last read or written.
struct PendingList {
  // Guards `cards` alone and is held just for a copy or a move, so a reader need not wait for a
  // change that holds secrets_lock() across file work.
  std::mutex mutex;
  std::vector<records::AgentEvent> cards;
};

PendingList& pending_list() {
  // Allocated once and never deleted, so threads still running at exit cannot meet a destroyed
  // list.
  static auto* list = new PendingList();
  return *list;
}

void replace_pending_list(std::vector<records::AgentEvent> cards) {
  auto& list = pending_list();
  std::lock_guard lock(list.mutex);
  list.cards = std::move(cards);
}

}  // namespace

std::vector<records::AgentEvent> pending_secrets_snapshot() {
  auto& list = pending_list();
  std::lock_guard lock(list.mutex);
  return list.cards;
}

void fill_pending_cache(std::vector<records::AgentEvent> cards) {
  replace_pending_list(std::move(cards));
}

void forget_pending_secrets_for_tests() { replace_pending_list({}); }

runtime::AsyncMutex& secrets_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

asio::awaitable<Result<fs::path>> pending_path() {
  auto dir = co_await secrets_dir();
  if (!dir) co_return dir;
  co_return *dir / "pending.json";
}

asio::awaitable<Result<std::vector<records::AgentEvent>>> load_pending() {
  using Cards = std::vector<records::AgentEvent>;
  auto path_or = co_await pending_path();
  auto path = CO_TRY(std::move(path_or));
  // None when the file does not read as cards.
  auto read = [file = path]() -> Result<std::optional<Cards>> {
    // Bytes that are not UTF-8 are a damaged file, not a failed read.
    auto text = store::read_bytes_blocking(file);
    if (!text) return std::unexpected(text.error().message);
    // A missing file gives an empty list, not nullopt. The two must stay apart: nullopt makes the
    // caller answer with the cards in memory, while an empty list means that none are open.
    if (!*text) return Cards{};
    std::optional<Cards> cards;
    if (is_valid_utf8(**text)) {
      if (auto parsed = json::from_str<Cards>(**text)) cards = std::move(*parsed);
    }
    if (!cards) {
      keep_damaged_file(file, **text);
      return std::nullopt;
    }
    return cards;
  };
  // The outcome is unwrapped in three layers: whether the job ran, whether the file could be read,
  // and whether its content parsed as cards.
  auto cards_or = co_await runtime::spawn_blocking(std::move(read));
  auto cards_job = CO_TRY(std::move(cards_or));
  auto cards = CO_TRY(std::move(cards_job));
  if (!cards) {
    // A damaged file takes no open card away: the ones held stand, and the
    // next save writes them back whole, its copy kept beside it.
    co_return pending_secrets_snapshot();
  }
  co_return std::move(*cards);
}

asio::awaitable<Result<>> save_pending(std::vector<records::AgentEvent> cards) {
  auto path_or = co_await pending_path();
  auto path = CO_TRY(std::move(path_or));
  // The text is made here, before `cards` is moved into memory below, and the job owns its path
  // and text while it runs on another thread.
  auto write = [file = path, text = json::to_string(cards)] {
    return store::write_synced(file, text);
  };
  auto written_or = co_await runtime::spawn_blocking(std::move(write));
  auto written = CO_TRY(std::move(written_or));
  // After a failed write the memory copy stays at the last saved state, so it does not get ahead
  // of the file.
  if (written) replace_pending_list(std::move(cards));
  co_return written;
}

asio::awaitable<void> drop_secret_cards(std::string session_id) {
  auto guard = co_await secrets_lock().lock();
  auto cards = co_await load_pending();
  if (!cards) co_return;
  // Only the list changes; no answer is recorded in the session. With no card of the session in
  // it, the file is not rewritten.
  auto gone = std::erase_if(
      *cards, [&](const records::AgentEvent& card) { return card.session_id == session_id; });
  if (gone == 0) co_return;
  auto saved = co_await save_pending(std::move(*cards));
  if (!saved)
    log_line("[secrets] could not drop " + log_safe(session_id) +
             "'s cards: " + log_safe(saved.error()));
}

}  // namespace nolm::secrets
