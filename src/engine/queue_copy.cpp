/*
 * Keeps each session's waiting messages in a JSON file and turns what is left there at startup
 * into log entries. The keep and drop functions wrap their change in an edit callback, which
 * change_queue_copy runs on the blocking pool through rewrite_queue_copy. The callback's answer
 * decides whether anything is written. At startup the leftovers are read, logged one by one, and
 * the file is rewritten with those that could not be recorded.
 */
#include "engine/queue_copy.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/path_id.h"
#include "engine/agent_exit.h"
#include "engine/recording.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/json_file.h"
#include "store/secret_masking.h"
#include "store/session_index.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace {

namespace fs = std::filesystem;
using QueuedList = std::vector<QueuedMessage>;

constexpr std::string_view kQueueCopyFolder = "queued";

// Held from a copy's read to its write, by every change of every copy.
std::mutex& queue_copies_lock() {
  // Allocated once and not freed, so a pool thread still working during shutdown does not meet a
  // destroyed mutex.
  static auto* lock = new std::mutex();
  return *lock;
}

// The copy's messages; none for a file that does not read, whose bytes are
// kept beside it.
Result<std::optional<QueuedList>> read_queue_copy(const fs::path& file) {
  auto text = store::read_text_blocking(file);
  if (!text) return std::unexpected(text.error().message);
  // No text counts as an empty list, not as damage, so a session's first message takes the normal
  // path.
  if (!*text) return QueuedList{};
  auto messages = json::from_str<QueuedList>(**text);
  if (messages) return std::move(*messages);
  // If the damaged bytes cannot be kept, this is an error rather than "none", which stops
  // rewrite_queue_copy before it overwrites them.
  if (auto kept = store::keep_damaged_copy_blocking(file); !kept)
    return std::unexpected(kept.error());
  return std::nullopt;
}

// One read-modify-write; the file goes when no message is left. A copy
// that does not read starts afresh (its bytes kept) for a new message.
Result<> rewrite_queue_copy(const fs::path& file, const std::function<bool(QueuedList&)>& edit) {
  // Covers the read as well as the write: two messages queued at once would otherwise both start
  // from the same list, and the later write would lose the other's message.
  std::lock_guard lock(queue_copies_lock());
  auto read = read_queue_copy(file);
  if (!read) return std::unexpected(read.error());
  QueuedList messages = read->value_or(QueuedList{});
  // An edit that answers false changed nothing, so the file is not touched.
  if (!edit(messages)) return {};
  if (messages.empty()) {
    std::error_code ec;
    // Removing a file that is not there sets no error code, so an already absent copy counts as
    // success.
    fs::remove(file, ec);
    if (ec) return std::unexpected("could not remove " + file.string() + ": " + ec.message());
    return {};
  }
  if (auto made = store::create_private_dirs(file.parent_path()); !made)
    return std::unexpected("could not create " + file.parent_path().string() + ": " + made.error());
  return store::write_synced(file, json::to_string(messages));
}

// The id becomes a file name, so one that fails the check gets no path, without a log line. An
// unresolved data folder gives none either, but is logged.
asio::awaitable<std::optional<fs::path>> queue_copy_path(const std::string& session_id) {
  if (!store::check_safe_id(session_id)) co_return std::nullopt;
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[queue copy err] " + log_safe(dir.error()));
    co_return std::nullopt;
  }
  co_return *dir / kQueueCopyFolder / (session_id + ".json");
}

asio::awaitable<void> change_queue_copy(std::string session_id,
                                        std::function<bool(QueuedList&)> edit) {
  auto file = co_await queue_copy_path(session_id);
  if (!file) co_return;
  // Captures by reference are fine here because `file` and `edit` live in this coroutine's frame,
  // which waits for the job to finish.
  auto job = [&] { return rewrite_queue_copy(*file, edit); };
  auto changed = co_await runtime::spawn_blocking(std::move(job));
  // Two layers can fail: the outer result is the pool's, the inner one is the rewrite's.
  std::string error = !changed ? changed.error() : !*changed ? changed->error() : "";
  if (!error.empty()) log_line("[queue copy err] " + log_safe(session_id) + ": " + log_safe(error));
}

// Logs each message as not sent; the ones whose record failed, to be tried
// at the next start.
asio::awaitable<QueuedList> log_left_messages(const records::SessionIndexItem& entry,
                                              QueuedList messages, events::EventSink& sink) {
  QueuedList failed;
  for (auto& message : messages) {
    std::optional<fs::path> copies;
    records::AgentEventPayload user =
        co_await unsent_user_message(entry.harness, entry.session_id, message, copies);
    auto logged =
        co_await record_agent_event(entry.session_id, entry.harness, std::move(user), sink);
    // The marker set by unsent_user_message is cleared only after the message is in the log; a
    // failed record leaves it in place.
    if (logged && copies) co_await store::clear_unfinished(*copies);
    // Without its user message the notice would refer to nothing, so it is skipped and the message
    // is kept for another try.
    if (!logged) {
      log_line("[queue copy err] " + log_safe(entry.session_id) + ": " + log_safe(logged.error()));
      failed.push_back(std::move(message));
      continue;
    }
    records::Error error{.source = records::ErrorSource::Process,
                         .message = std::string("This message could not be sent: ") + kUnsentNotice,
                         .fatal = false};
    auto told =
        co_await record_agent_event(entry.session_id, entry.harness, std::move(error), sink);
    // A lost notice is only logged. The user message is already recorded, and putting it on the
    // failed list would record it again at the next start.
    if (!told)
      log_line("[queue copy err] " + log_safe(entry.session_id) + ": " + log_safe(told.error()));
  }
  co_return failed;
}

}  // namespace

asio::awaitable<void> keep_queued_copy(QueuedMessage message) {
  // The copy is on disk, so masked as the log is.
  message.text = store::mask_secret_values(message.text).text;
  // Copied out before the message moves into the callback below.
  std::string session_id = message.session_id;
  std::function<bool(QueuedList&)> edit = [message = std::move(message)](QueuedList& messages) {
    messages.push_back(message);
    return true;
  };
  co_await change_queue_copy(std::move(session_id), std::move(edit));
}

asio::awaitable<void> drop_queued_copy(std::string session_id, std::string message_id) {
  std::function<bool(QueuedList&)> edit = [id = std::move(message_id)](QueuedList& messages) {
    // Answers false when no message has this id, so dropping an unknown one writes nothing.
    // Dropping the last one leaves an empty list, and the file is removed.
    return std::erase_if(messages, [&](const QueuedMessage& m) { return m.id == id; }) > 0;
  };
  co_await change_queue_copy(std::move(session_id), std::move(edit));
}

asio::awaitable<void> drop_queued_copies(std::string session_id) {
  std::function<bool(QueuedList&)> edit = [](QueuedList& messages) {
    const bool any = !messages.empty();
    messages.clear();
    return any;
  };
  co_await change_queue_copy(std::move(session_id), std::move(edit));
}

// Must finish before new messages are queued: the lock is let go between reading a copy and
// rewriting it, and the rewrite replaces the whole list.
asio::awaitable<void> log_queued_copies_left(events::EventSink& sink) {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return;
  const fs::path folder = *dir / kQueueCopyFolder;
  auto list_job = [&folder] {
    std::vector<std::string> ids;
    std::error_code ec;
    // A folder that cannot be opened gives no ids, and an error midway ends the walk with the ids
    // found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      std::error_code kind;
      if (path.extension() != ".json" || !it->is_regular_file(kind)) continue;
      if (std::string id = path.stem().string(); store::check_safe_id(id)) ids.push_back(id);
    }
    std::ranges::sort(ids);
    return ids;
  };
  auto ids = co_await runtime::spawn_blocking(std::move(list_job));
  if (!ids || ids->empty()) co_return;
  auto sessions = co_await store::load_index();
  // Without the index a removed session cannot be told from a present one, so every copy stays for
  // the next start.
  if (!sessions) {
    log_line("[queue copy err] " + log_safe(sessions.error()));
    co_return;
  }
  for (const auto& id : *ids) {
    const fs::path file = folder / (id + ".json");
    auto read_job = [&file] {
      std::lock_guard lock(queue_copies_lock());
      return read_queue_copy(file);
    };
    auto read = co_await runtime::spawn_blocking(std::move(read_job));
    // Covers a failed pool job, a read error and a damaged file in turn. The file is skipped, so
    // one bad copy does not hold up the others.
    if (!read || !*read || !**read) {
      log_line("[queue copy err] " + log_safe(file.string()) + " does not read; left as it is");
      continue;
    }
    QueuedList left;
    // For a session missing from the index `left` stays empty, so the rewrite below deletes the
    // file without logging anything.
    auto entry = std::ranges::find(**sessions, id, &records::SessionIndexItem::session_id);
    if (entry != (*sessions)->end()) left = co_await log_left_messages(*entry, ***read, sink);
    // Replaces the list with what failed: of three messages where only the second could not be
    // recorded, the file keeps that one. The answer is true even for an empty list, since that is
    // what gets the file removed.
    std::function<bool(QueuedList&)> edit = [left = std::move(left)](QueuedList& messages) {
      messages = left;
      return true;
    };
    co_await change_queue_copy(id, std::move(edit));
  }
}

}  // namespace nolm::engine
