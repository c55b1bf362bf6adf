/*
 * Brings the data directory back in order after a run that ended midway. Some repairs are led by
 * notes left on disk by an unfinished fork, session start, delete or attachment copy: they finish
 * or undo the step and clear the note last, so a repair that fails is tried again at the next
 * start. The others scan folders for what no session owns or for staged names. Those that delete
 * first need sweep_facts to read the index, and run their file work as blocking jobs while the
 * coroutine waits.
 */
#include "headless_server/startup_repairs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "attachments/attachments.h"
#include "base/log.h"
#include "base/result.h"
#include "base/uuid.h"
#include "engine/auto_continue.h"
#include "engine/stop_delete.h"
#include "engine/unfinished_sessions.h"
#include "records/agent_event.h"
#include "runtime/blocking.h"
#include "store/attachments_dir.h"
#include "store/data_dir.h"
#include "store/forks.h"
#include "store/session_index.h"
#include "store/session_log.h"
#include "store/session_log_reader.h"
#include "store/unfinished.h"
#include "store/worktree_paths.h"

namespace nolm::server {

namespace fs = std::filesystem;

namespace {

// Whether the log's last turn has its end already (a stop at the shutdown
// writes one before the index says so).
asio::awaitable<bool> last_turn_ended(const std::string& session_id) {
  // Only the newest turn is read, since the end of an earlier one says nothing about it. A log
  // that does not read counts as not ended, so end_cut_turn goes on and meets the error itself.
  auto page = co_await store::read_recent_turns(session_id, std::nullopt, 1);
  if (!page) co_return false;
  for (const auto& event : page->events) {
    if (std::holds_alternative<records::TurnCompleted>(event.payload)) co_return true;
  }
  co_return false;
}

// The turn that the server's end cut: its log says it was interrupted, so
// the page neither shows it running nor waits for its end.
asio::awaitable<void> end_cut_turn(const records::SessionIndexItem& item,
                                   std::size_t ended_processes) {
  // Keeps a turn from getting two ends.
  if (co_await last_turn_ended(item.session_id)) co_return;
  auto seq = co_await store::next_event_seq(item.session_id);
  if (!seq) {
    // Only logged: one session's log that fails does not keep reset_running_sessions from the
    // remaining ones.
    log_line("[status reset err] " + log_safe(seq.error()));
    co_return;
  }
  records::TurnCompleted ended;
  ended.status = records::TurnStatus::Error;
  ended.stop_reason = "interrupted";
  ended.final_text = cut_turn_text(ended_processes);
  auto event = records::new_agent_event(item.session_id, item.harness, *seq, std::nullopt,
                                        std::nullopt, std::move(ended));
  auto appended = co_await store::append_session_event(std::move(event));
  if (!appended) log_line("[status reset err] " + log_safe(appended.error()));
}

// Folders only, never followed through a link.
bool is_real_folder(const fs::directory_entry& entry) {
  // symlink_status describes the link itself, so a link to a folder is not a directory here. An
  // error also gives false, and the callers then leave the entry alone.
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// Each folder of `folder` named by a session id (a hyphenated UUID) whose
// session neither the index nor a log names.
void sweep_session_folders(const fs::path& folder, const fs::path& data_dir,
                           const std::set<std::string>& named, std::string_view area) {
  // A missing or unreadable folder sets `ec` and the loop never starts; a failing step sets it too
  // and ends the walk without an exception.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The UUID check is what spares other folders kept beside the session ones, such as "uploads"
    // in "attachments".
    if (!is_real_folder(*it) || !is_uuid_text(name) || named.contains(name)) continue;
    std::error_code logged;
    // An error while looking counts as a log being there: when in doubt the folder stays. A log
    // that is simply missing sets no error.
    if (fs::exists(data_dir / "sessions" / (name + ".jsonl"), logged) || logged) continue;
    std::error_code removed;
    // Has an error code of its own, so a folder that cannot be removed is logged and the walk goes
    // on.
    fs::remove_all(it->path(), removed);
    if (removed)
      log_line("[" + std::string(area) + " sweep err] " + log_safe(it->path().string()) + ": " +
               removed.message());
  }
}

// Each plain file of `folder` named by a session id and `suffix` whose
// session neither the index nor a log names; links are left alone.
void sweep_session_files(const fs::path& folder, std::string_view suffix, const fs::path& data_dir,
                         const std::set<std::string>& named, std::string_view area) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix)) continue;
    // With the suffix ".jsonl", "ID.jsonl" gives "ID". The check above ensures the name is at
    // least as long as the suffix, so the subtraction cannot wrap.
    const std::string id = name.substr(0, name.size() - suffix.size());
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::regular || kind) continue;
    if (!is_uuid_text(id) || named.contains(id)) continue;
    std::error_code logged;
    // As in sweep_session_folders, a failed look keeps the file.
    if (fs::exists(data_dir / "sessions" / (id + ".jsonl"), logged) || logged) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
    if (removed)
      log_line("[" + std::string(area) + " sweep err] " + log_safe(it->path().string()) + ": " +
               removed.message());
  }
}

// Two passes: folders of sessions nobody names go whole, while those under "uploads" go only when
// empty, whatever their name.
void sweep_attachments_folder(const fs::path& data_dir, const std::set<std::string>& named) {
  const fs::path attachments = data_dir / "attachments";
  sweep_session_folders(attachments, data_dir, named, "attachments");
  std::error_code ec;
  for (fs::directory_iterator it(attachments / "uploads", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code empty;
    // fs::remove takes an empty folder only, so a file that arrives after the check makes the
    // removal fail instead of being lost with it. Such a failure is not logged.
    if (is_real_folder(*it) && fs::is_empty(it->path(), empty) && !empty)
      fs::remove(it->path(), empty);
  }
}

// Each entry of `folder` of the fork's staged naming and of `type`.
void sweep_staged_copies(const fs::path& folder, fs::file_type type) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The name and the type decide alone; no index or log is asked, because a staged name is not a
    // session's final one.
    if (!store::is_fork_staged_name(it->path().filename().string())) continue;
    std::error_code kind;
    if (it->symlink_status(kind).type() != type || kind) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed)
      log_line("[fork sweep err] " + log_safe(it->path().string()) + ": " + removed.message());
  }
}

// Each plain file of the session folders of "attachments" that bears a
// picture's staged name.
void sweep_staged_pictures(const fs::path& attachments) {
  std::error_code ec;
  for (fs::directory_iterator it(attachments, ec), end; !ec && it != end; it.increment(ec)) {
    // Only folders named by a session id are entered, so "uploads" and linked folders are passed
    // by.
    if (!is_real_folder(*it) || !is_uuid_text(it->path().filename().string())) continue;
    // The inner walk has its own error, so one unreadable session folder does not end the outer
    // walk. Both compare against the same `end`, as a default iterator marks the end of any
    // directory.
    std::error_code inner;
    for (fs::directory_iterator file(it->path(), inner); !inner && file != end;
         file.increment(inner)) {
      if (!store::is_picture_staged_name(file->path().filename().string())) continue;
      std::error_code kind;
      if (file->symlink_status(kind).type() != fs::file_type::regular || kind) continue;
      std::error_code removed;
      fs::remove(file->path(), removed);
      if (removed)
        log_line("[picture sweep err] " + log_safe(file->path().string()) + ": " +
                 removed.message());
    }
  }
}

// `path` when it is of `type` itself (a link is not followed); true when it
// is gone or was never there.
bool remove_if_of_type(const fs::path& path, fs::file_type type, std::string_view area = "fork") {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Comes before the look at `ec`, because the library may report a missing path as an error as
  // well.
  if (status.type() == fs::file_type::not_found) return true;
  // Something of another type stays in place and still gives true, so it does not hold a caller's
  // note back; only a failed look gives false.
  if (ec || status.type() != type) return !ec;
  fs::remove_all(path, ec);
  if (ec)
    log_line("[" + std::string(area) + " sweep err] " + log_safe(path.string()) + ": " +
             ec.message());
  return !ec;
}

// The sessions the index names, or why it could not be read.
asio::awaitable<Result<std::set<std::string>>> indexed_session_ids() {
  // The ids are copied into a set of their own, which the sweeps can use without holding the
  // loaded index.
  auto sessions_or = co_await store::load_index();
  auto sessions = CO_TRY(std::move(sessions_or));
  std::set<std::string> named;
  for (const auto& item : *sessions) named.insert(item.session_id);
  co_return named;
}

// A picture of one moment: a session saved later is not in `named`. sweep_session_folders and
// sweep_session_files therefore also look for a log on disk before they remove anything.
struct SweepFacts {
  fs::path data_dir;
  std::set<std::string> named;  // the session ids the index names
};

// What every start sweep needs first: the data directory and the sessions its
// index names. None when either does not read, so a sweep never removes what
// an unreadable index may still name; why is logged as "[{tag} err] …" unless
// the tag is empty.
asio::awaitable<std::optional<SweepFacts>> sweep_facts(std::string tag) {
  // The tag is a value, not a view, so it lives in the coroutine's frame across the awaits below.
  auto data_dir = co_await store::resolve_data_dir();
  if (!data_dir) {
    if (!tag.empty()) log_line("[" + tag + " err] " + log_safe(data_dir.error()));
    co_return std::nullopt;
  }
  auto named = co_await indexed_session_ids();
  if (!named) {
    if (!tag.empty()) log_line("[" + tag + " err] " + log_safe(named.error()));
    co_return std::nullopt;
  }
  co_return SweepFacts{std::move(*data_dir), std::move(*named)};
}

}  // namespace

// The count picks the wording: 0 gives the plain text, 1 adds "; 1 process the session left
// running was ended", and 3 adds "; 3 processes the session left running were ended".
std::string cut_turn_text(std::size_t ended_processes) {
  std::string text = kCutTurnText;
  if (ended_processes == 1) text += "; 1 process the session left running was ended";
  if (ended_processes > 1)
    text +=
        "; " + std::to_string(ended_processes) + " processes the session left running were ended";
  return text;
}

// A session still marked running was left so by an earlier run, whose agent
// is gone.
asio::awaitable<void> reset_running_sessions(const engine::EndedProcesses& ended) {
  std::vector<records::SessionIndexItem> cut;
  auto reset = [&cut](store::SessionList& list) {
    // Starts from an empty list, so running the change again would not name a session twice.
    cut.clear();
    bool changed = false;
    for (auto& item : list) {
      if (item.status != records::SessionStatus::InProgress) continue;
      item.status = records::SessionStatus::Idle;
      // The whole item is copied, because end_cut_turn needs its harness as well as its id after
      // the list is gone.
      cut.push_back(item);
      changed = true;
    }
    // With nothing changed the index is not written.
    return changed ? store::IndexChange::Save : store::IndexChange::Discard;
  };
  auto done = co_await store::change_index(std::move(reset));
  if (!done) {
    // When the index could not be changed no log is touched either, so the two do not part.
    log_line("[status reset err] " + log_safe(done.error()));
    co_return;
  }
  for (const auto& item : cut) {
    // A session without an entry had no processes ended, and its text then gets no count.
    auto count = ended.find(item.session_id);
    std::size_t left = 0;
    if (count != ended.end()) left = count->second;
    co_await end_cut_turn(item, left);
  }
}

// The index is saved only when repair_worktree_sessions reports a change; a failure is logged and
// startup goes on.
asio::awaitable<void> backfill_worktrees() {
  auto repair = [](store::SessionList& list) {
    return store::repair_worktree_sessions(list) ? store::IndexChange::Save
                                                 : store::IndexChange::Discard;
  };
  auto done = co_await store::change_index(std::move(repair));
  if (!done) log_line("[worktree backfill err] " + log_safe(done.error()));
}

// An empty index does not stop this sweep, unlike the one for recordings: the look for a log in
// sweep_session_folders then decides alone.
asio::awaitable<void> sweep_unowned_attachments() {
  auto facts = co_await sweep_facts("attachments sweep");
  if (!facts) co_return;
  // Borrows `facts` from this frame, which stays suspended on the line below until the job has
  // ended. Starting the job without awaiting it would break that.
  auto job = [&facts] { sweep_attachments_folder(facts->data_dir, facts->named); };
  co_await runtime::spawn_blocking(std::move(job));
}

// `kept` holds session ids. A recording folder whose session still has a log stays too, even when
// its id is not in the set.
void prune_browser_recordings(const fs::path& data_dir, const std::set<std::string>& kept) {
  sweep_session_folders(data_dir / "browser" / "recordings", data_dir, kept, "recordings");
}

asio::awaitable<void> prune_recordings_of_deleted_sessions() {
  // The empty tag keeps this sweep silent when the facts do not read.
  auto facts = co_await sweep_facts("");
  // An empty index may be one that lost its sessions: nothing is pruned then.
  if (!facts || facts->named.empty()) co_return;
  auto job = [&facts] { prune_browser_recordings(facts->data_dir, facts->named); };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> sweep_unowned_downloads_and_pi_sessions() {
  auto facts = co_await sweep_facts("");
  // As for the recordings: an empty index may be one that lost its sessions.
  if (!facts || facts->named.empty()) co_return;
  auto job = [&facts] {
    const fs::path& dir = facts->data_dir;
    sweep_session_folders(dir / "browser" / "downloads", dir, facts->named, "downloads");
    // These are files named "ID.jsonl", not folders, hence the other helper. The suffix is cut off
    // before the id is compared.
    sweep_session_files(dir / "pi-sessions", ".jsonl", dir, facts->named, "pi sessions");
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// Works from the fork's notes. A fork the index does not name was cut before it was recorded, so
// its log, its pi session and its attachments are removed; one that is named got through, and only
// its note is left to clear.
asio::awaitable<void> undo_cut_forks() {
  auto notes = co_await store::unfinished_notes(store::kForkNoteKind);
  // Without notes the index is not even read.
  if (notes.empty()) co_return;
  auto facts = co_await sweep_facts("fork sweep");
  if (!facts) co_return;
  for (const auto& note : notes) {
    auto fork_id = store::noted_fork_id(note.text);
    if (!fork_id) {
      log_line("[fork sweep err] could not read " + log_safe(note.file.string()));
      // An unreadable note stays on disk, as nothing tells which fork it meant.
      continue;
    }
    if (!facts->named.contains(*fork_id)) {
      // Takes the folder and the id by value, so the job depends on nothing in this loop.
      auto job = [dir = facts->data_dir, id = *fork_id] {
        const std::string log = id + ".jsonl";
        bool removed = remove_if_of_type(dir / "sessions" / log, fs::file_type::regular);
        // The call stands to the left of `&&` on purpose: it runs even when an earlier removal
        // failed. The other way round, one failure would skip the rest.
        removed = remove_if_of_type(dir / "pi-sessions" / log, fs::file_type::regular) && removed;
        removed = remove_if_of_type(dir / "attachments" / id, fs::file_type::directory) && removed;
        return removed;
      };
      auto removed = co_await runtime::spawn_blocking(std::move(job));
      // Kept for the next start when anything stayed.
      if (!removed || !*removed) continue;
      log_line("[fork sweep] removed the fork " + log_safe(*fork_id) +
               ", which a crash cut before it was recorded");
    }
    // Last of all, so a crash during the removal leaves the note and the next start repeats the
    // work; files already gone count as removed.
    co_await store::clear_unfinished(note.file);
  }
}

asio::awaitable<void> sweep_cut_fork_copies() {
  // As for the other sweeps: an index that does not read leaves the data
  // directory as it is.
  auto facts = co_await sweep_facts("fork sweep");
  // The index's ids are not used beyond this point; staged names alone pick what goes. A fork
  // being staged while this runs would lose its copy, so the sweep belongs before the first fork
  // of this run.
  if (!facts) co_return;
  auto job = [dir = facts->data_dir] {
    sweep_staged_copies(dir / "sessions", fs::file_type::regular);
    sweep_staged_copies(dir / "attachments", fs::file_type::directory);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> sweep_cut_picture_copies() {
  auto facts = co_await sweep_facts("picture sweep");
  if (!facts) co_return;
  // As with the forks' copies, a picture being staged at this moment would be taken too, so this
  // has to run before pictures are accepted.
  auto job = [dir = facts->data_dir] { sweep_staged_pictures(dir / "attachments"); };
  co_await runtime::spawn_blocking(std::move(job));
}

// For each noted start the index and the log tell how far it got: no entry means there is nothing
// to finish, a user message in the log means the start was logged, and an entry without one gets
// its message and an interrupted end written now.
asio::awaitable<void> finish_cut_session_starts() {
  auto notes = co_await engine::session_start_notes();
  if (notes.empty()) co_return;
  // Loaded directly instead of through sweep_facts, because the whole item is needed: its harness
  // goes into the events.
  auto index = co_await store::load_index();
  if (!index) {
    log_line("[session sweep err] " + log_safe(index.error()));
    co_return;
  }
  for (const auto& noted : notes) {
    const fs::path& file = noted.file;
    const auto& note = noted.note;
    auto item = std::ranges::find(**index, note.session_id, &records::SessionIndexItem::session_id);
    // Not saved: the start was cut before the session existed.
    if (item == (*index)->end()) {
      co_await store::clear_unfinished(file);
      continue;
    }
    auto events = co_await store::read_session_events(note.session_id);
    if (!events) {
      log_line("[session sweep err] " + log_safe(note.session_id) + ": " +
               log_safe(events.error()));
      // The note stays: without the log there is no telling whether the message is in it.
      continue;
    }
    // One user message anywhere is enough, which keeps a repeated repair from logging the first
    // message twice.
    const bool has_message = std::ranges::any_of(*events, [](const records::AgentEvent& event) {
      return std::holds_alternative<records::UserMessage>(event.payload);
    });
    if (!has_message) {
      // The text comes from the note, the one place that still has it when the log does not.
      records::UserMessage user;
      user.text = note.text;
      records::TurnCompleted ended;
      ended.status = records::TurnStatus::Error;
      ended.stop_reason = "interrupted";
      ended.final_text = cut_turn_text(0);
      std::vector<records::AgentEventPayload> payloads;
      // The order matters: the message opens the turn that the second event ends.
      payloads.emplace_back(std::move(user));
      payloads.emplace_back(std::move(ended));
      bool written = true;
      for (auto& payload : payloads) {
        Result<> appended;
        // Asked anew for each event, since the first append moves the next number on.
        auto seq = co_await store::next_event_seq(note.session_id);
        if (!seq) {
          appended = std::unexpected(seq.error());
        } else {
          auto event = records::new_agent_event(note.session_id, item->harness, *seq, std::nullopt,
                                                std::nullopt, std::move(payload));
          appended = co_await store::append_session_event(std::move(event));
        }
        if (!appended) {
          log_line("[session sweep err] " + log_safe(note.session_id) + ": " +
                   log_safe(appended.error()));
          // Stops at the first failure, so an end is never written without its message.
          written = false;
          break;
        }
      }
      // Kept for the next start.
      if (!written) continue;
      log_line("[session sweep] logged the first message of " + log_safe(note.session_id) +
               ", whose start a crash cut before it was logged");
    }
    co_await store::clear_unfinished(file);
  }
}

// The index entry marks how far a delete got. When it is gone the delete is carried through: first
// the log, then the rest of the clean-up. When it is still there the session is kept whole and
// only the note goes.
asio::awaitable<void> finish_cut_deletes() {
  auto notes = co_await engine::session_delete_notes();
  if (notes.empty()) co_return;
  auto facts = co_await sweep_facts("delete sweep");
  if (!facts) co_return;
  for (const auto& noted : notes) {
    const fs::path& file = noted.file;
    const auto& note = noted.note;
    // Still named: the delete was cut before it dropped the entry.
    if (!facts->named.contains(note.session_id)) {
      // The path is built in the capture, so the job holds its own copy. A log already removed is
      // no error for fs::remove, which lets a second try pass.
      auto job = [log = facts->data_dir / "sessions" / (note.session_id + ".jsonl")] {
        std::error_code ec;
        fs::remove(log, ec);
        return ec;
      };
      auto removed = co_await runtime::spawn_blocking(std::move(job));
      // Three outcomes in one text: the job itself failed, the removal failed, or empty for
      // success.
      std::string failure = !removed ? removed.error() : *removed ? removed->message() : "";
      if (!failure.empty()) {
        log_line("[delete sweep err] " + log_safe(note.session_id) +
                 ": failed to delete session log: " + log_safe(failure));
        // Leaves the note and skips the clean-up, so the next start begins again with the log.
        continue;
      }
      co_await engine::clean_up_deleted_session(note.entry, note.session_id);
      log_line("[delete sweep] finished the delete of " + log_safe(note.session_id) +
               ", which a crash cut");
    }
    // Also reached for a session still in the index, whose note has nothing left to finish.
    co_await store::clear_unfinished(file);
  }
}

// Compares the copies each note lists with the pictures the session's messages name, and removes
// those no message came to use. The session itself stays.
asio::awaitable<void> remove_unnamed_attachment_copies() {
  auto notes = co_await store::unfinished_notes(attachments::kCopiesNoteKind);
  if (notes.empty()) co_return;
  auto facts = co_await sweep_facts("attachments sweep");
  if (!facts) co_return;
  for (const auto& file : notes) {
    auto note = attachments::read_copies_note(file.text);
    if (!note) {
      log_line("[attachments sweep err] could not read " + log_safe(file.file.string()));
      continue;
    }
    auto events = co_await store::read_session_events(note->session_id);
    if (!events) {
      log_line("[attachments sweep err] " + log_safe(note->session_id) + ": " +
               log_safe(events.error()));
      // Without the log every copy would look unnamed, so nothing is removed and the note waits.
      continue;
    }
    // File names only: the messages hold paths and the note holds names, so each path is cut to
    // its last part before comparing.
    std::set<std::string> named;
    for (const auto& event : *events) {
      const auto* user = std::get_if<records::UserMessage>(&event.payload);
      if (!user) continue;
      for (const auto& image : user->images)
        if (image.path) named.insert(fs::path(*image.path).filename());
    }
    // Borrows `facts`, `note` and `named`, which live until the await below returns.
    auto job = [&] {
      bool removed = true;
      const fs::path folder = facts->data_dir / "attachments" / note->session_id;
      for (const auto& name : note->files) {
        if (named.contains(name)) continue;
        // The removal comes before `&&`, so one copy that fails does not spare the others. A copy
        // already gone counts as removed.
        removed =
            remove_if_of_type(folder / name, fs::file_type::regular, "attachments") && removed;
      }
      return removed;
    };
    auto removed = co_await runtime::spawn_blocking(std::move(job));
    // Kept for the next start when a copy stayed.
    if (!removed || !*removed) continue;
    co_await store::clear_unfinished(file.file);
  }
}

// Takes up again the continuations that were waiting when the last run ended; their times are kept
// in the index, so nothing else has to be restored.
asio::awaitable<void> restart_auto_continues(events::EventSink& sink) {
  auto sessions = co_await store::load_sessions();
  if (!sessions) {
    log_line("[auto-continue] could not read index: " + log_safe(sessions.error()));
    co_return;
  }
  for (const auto& item : *sessions) {
    // A session without a time is passed over; a time already gone by is handed on unchanged.
    if (item.continue_at) engine::spawn_auto_continue(item.session_id, *item.continue_at, sink);
  }
}

}  // namespace nolm::server
