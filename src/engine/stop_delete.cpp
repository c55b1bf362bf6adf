#include "engine/stop_delete.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_link/app_link.h"
#include "base/crash_points.h"
#include "base/log.h"
#include "browser_folders/session_folders.h"
#include "embedded_browser/session_browser.h"
#include "engine/live_sessions.h"
#include "engine/queue_copy.h"
#include "engine/unfinished_sessions.h"
#include "engine/worktree_removal.h"
#include "events/event_sink.h"
#include "headless/browser_links.h"
#include "relay_bridge/share_table.h"
#include "runtime/async_mutex.h"
#include "secrets/secret_cards.h"
#include "store/data_dir.h"
#include "store/session_events.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/sessions_changed.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace fs = std::filesystem;

namespace {

asio::awaitable<void> tell_app_session_closed(std::string session_id) {
  std::string command = "close_session";
  nlohmann::json args = {{"sessionId", std::move(session_id)}};
  (void)co_await app_link::forward_to_app(std::move(command), std::move(args));
}

runtime::AsyncMutex& worktree_cleanup_lock() {
  // Never destroyed: a clean-up may still hold it on a runtime thread at exit.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// What other areas hold for the session.
asio::awaitable<void> release_holdings(std::string session_id) {
  if (!app_link::is_headless_server()) {
    embedded_browser::close_session_browser(session_id);
  } else {
    // The desktop app holds the in-app browser; its answer is not awaited.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, tell_app_session_closed(session_id), asio::detached);
  }
  headless::close_session_browser(session_id);
  relay_bridge::stop_session_shares(session_id);
  // Both browser back ends name the same profile folder.
  browser::discard_session_browser_folder(session_id);
}

}  // namespace

// The clean-up, then the delete's note when nothing is left for the start.
static asio::awaitable<void> clean_up_and_clear(std::optional<records::SessionIndexItem> entry,
                                                std::string session_id,
                                                std::optional<fs::path> note) {
  co_await clean_up_deleted_session(std::move(entry), std::move(session_id));
  if (note) co_await store::clear_unfinished(*note);
}

// The part of a delete done under the session's slot.
static asio::awaitable<Result<bool>> delete_under_slot(std::string session_id,
                                                       events::EventSink& sink,
                                                       const LinkRewrite& rewrite);

asio::awaitable<Result<>> stop_session(std::string session_id) {
  co_await secrets::drop_secret_cards(session_id);
  Result<> stopped;
  auto agent = co_await take_agent(session_id);
  if (agent) stopped = co_await retire_agent(std::move(*agent), true);
  co_await release_holdings(session_id);
  co_return stopped;
}

// `above`: the sessions whose deletes wait on this one. The index may hold a
// loop of hidden sessions (written by hand or by another program); one
// already above is not gone into again.
static asio::awaitable<Result<bool>> delete_below(std::string session_id, bool with_children,
                                                  events::EventSink& sink,
                                                  std::vector<std::string>& above,
                                                  const LinkRewrite& rewrite) {
  CO_TRY_VOID(store::check_safe_id(session_id));
  if (with_children) {
    auto children_or = co_await store::hidden_children(session_id);
    auto children = CO_TRY(std::move(children_or));
    above.push_back(session_id);
    for (const auto& child : children) {
      if (std::ranges::find(above, child.session_id) != above.end()) continue;
      CO_TRY_DISCARD(co_await delete_below(child.session_id, true, sink, above, {}));
    }
    above.pop_back();
  }
  // The secrets lock comes before a slot's (a secret request records into
  // the session while holding it), so the cards go before the slot is taken
  // and again once it is released, never under it.
  co_await secrets::drop_secret_cards(session_id);
  auto deleted = co_await delete_under_slot(session_id, sink, rewrite);
  co_await secrets::drop_secret_cards(session_id);
  co_return deleted;
}

asio::awaitable<Result<bool>> delete_session(std::string session_id, bool with_children,
                                             events::EventSink& sink, LinkRewrite rewrite) {
  std::vector<std::string> above;
  co_return co_await delete_below(std::move(session_id), with_children, sink, above, rewrite);
}

static asio::awaitable<Result<bool>> delete_under_slot(std::string session_id,
                                                       events::EventSink& sink,
                                                       const LinkRewrite& rewrite) {
  // Held to the end, so that no send starts an agent meanwhile; the old
  // agent's reader appends nothing more once the counter is closed.
  auto slot = co_await live_slot(session_id);
  auto slot_guard = co_await lock_slot_or_kill(*slot);
  auto agent = take_slot_agent(*slot);
  for (const SharedCounter& counter : {slot->counter, agent ? agent->next_seq : nullptr}) {
    if (!counter) continue;
    auto order = co_await counter->order.lock();
    counter->closed.store(true);
  }
  slot->deleted = true;
  slot->counter.reset();
  // Until the entry is gone a failure leaves the session listed, so it must
  // stay open to events and messages (its counter is made again from the
  // log).
  auto fail = [&](std::string error) -> Result<bool> {
    slot->deleted = false;
    return std::unexpected(std::move(error));
  };
  if (agent) {
    auto stopped = co_await stop_agent(std::move(*agent));
    if (!stopped) co_return fail(std::move(stopped).error());
  }
  co_await release_holdings(session_id);
  auto found = co_await store::find_session(session_id);
  if (!found) co_return fail(std::move(found).error());
  std::optional<records::SessionIndexItem> entry = std::move(*found);
  // Once the entry is gone the delete is finished whatever comes: the note
  // lets the next start remove the log and clean up when a crash cuts it.
  const SessionDeleteNote noting{.session_id = session_id, .entry = entry};
  auto noted = co_await note_session_delete(noting);
  if (!noted) co_return fail(std::move(noted).error());
  const fs::path note = std::move(*noted);

  bool dropped = false;
  std::vector<std::string> relinked;
  store::IndexEditor edit = [&](store::SessionList& list) {
    relinked.clear();
    if (rewrite) relinked = rewrite(list);
    auto gone = std::erase_if(
        list, [&](const records::SessionIndexItem& item) { return item.session_id == session_id; });
    dropped = gone > 0;
    return dropped || !relinked.empty() ? store::IndexChange::Save : store::IndexChange::Discard;
  };
  auto changed = co_await store::change_index(std::move(edit));
  if (!changed) {
    co_await store::clear_unfinished(note);
    co_return fail(std::move(changed).error());
  }
  crash_point("session entry dropped");
  co_await store::emit_sessions_changed(std::move(relinked), sink);
  // Only now: a delete that failed keeps what waited, for the next start to
  // tell of.
  co_await drop_queued_copies(session_id);

  // A log that stays is told of, yet the session is gone for every other
  // operation: the interfaces drop it and the clean-up runs; the note stays
  // for the next start to remove the log.
  std::optional<std::string> log_failure;
  auto log = co_await store::session_log_path(session_id);
  if (!log) {
    log_failure = std::move(log).error();
  } else {
    std::error_code ec;
    fs::remove(*log, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log_failure = "failed to delete session log: " + ec.message();
  }

  store::emit_session_deleted(sink, {session_id});

  std::optional<fs::path> done_note;
  if (!log_failure) done_note = note;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, clean_up_and_clear(std::move(entry), session_id, std::move(done_note)),
                 asio::detached);
  if (log_failure) co_return std::unexpected(std::move(*log_failure));
  co_return dropped;
}

asio::awaitable<void> clean_up_deleted_session(std::optional<records::SessionIndexItem> entry,
                                               std::string session_id) {
  if (entry && entry->worktree_name) {
    auto guard = co_await worktree_cleanup_lock().lock();
    auto removed = co_await remove_entry_worktree(*entry);
    if (!removed)
      log_line("could not remove worktree for " + log_safe(session_id) + ": " +
               log_safe(removed.error()));
  }
  // Each step is tried whatever the one before it met.
  const std::string attachments_failed = "could not delete attachments for " +
                                         log_safe(session_id) +
                                         ": failed to delete session attachments: ";
  if (auto data = co_await store::resolve_data_dir(); !data) {
    log_line(attachments_failed + log_safe(data.error()));
  } else {
    std::error_code ec;
    fs::remove_all(*data / "attachments" / session_id, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log_line(attachments_failed + ec.message());
  }
  browser::delete_session_recordings(session_id);
  browser::delete_browser_downloads(session_id);
  auto pi_file = co_await store::pi_session_path(session_id);
  if (!pi_file) {
    log_line("could not delete pi's session file for " + log_safe(session_id) + ": " +
             log_safe(pi_file.error()));
    co_return;
  }
  std::error_code ec;
  fs::remove(*pi_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    log_line("could not delete pi's session file for " + log_safe(session_id) +
             ": could not delete " + log_safe(pi_file->string()) + ": " + ec.message());
}

}  // namespace nolm::engine
