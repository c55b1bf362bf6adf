/*
 * Makes a new session out of an existing one, with its own log, attachments and index entry.
 * fork_session runs its checks first, then notes the fork as unfinished, stages the rewritten log
 * and the attachments beside their final places, and hands add_new_session a claim that moves them
 * in. The note, the shared staged name and the claim's undo belong together: they let a failure or
 * a crash partway be cleaned up. Slow file work runs on a blocking thread. Conversations are
 * treated by harness: fx copies its own through a subprocess, pi's file is copied inside the
 * claim, and Codex and OpenCode forks carry the source's thread id.
 */
#include "engine/fork.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "engine/harness_labels.h"
#include "engine/live_sessions.h"
#include "engine/worktree_names.h"
#include "git/session_items.h"
#include "harness/binpath.h"
#include "harness/grok_conversations.h"
#include "harness/tool_command.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/os_error.h"
#include "store/data_dir.h"
#include "store/forks.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"
#include "store/session_updates.h"
#include "store/unfinished.h"
#include "store/utilities.h"

namespace nolm::engine {

namespace fs = std::filesystem;
using records::HarnessKind;
using Kind = records::HarnessKind::Kind;

namespace {

// Copies recursively and merges into `to`, overwriting files of the same name. It stops at the
// first error and leaves what it has copied so far; fork_session removes that with its staged
// files.
Result<> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected("could not create " + to.string() + ": " + ec.message());
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    // The symlink test has to come before is_directory, which follows links: a link to a folder
    // would otherwise be copied as that folder's contents.
    auto target = to / entry.path().filename();
    // A link is copied as a link; never followed out of the folder.
    if (entry.is_symlink(ec)) {
      // copy_symlink fails on an existing target, so an old one is removed first.
      fs::remove(target, ec);
      fs::copy_symlink(entry.path(), target, ec);
    } else if (entry.is_directory(ec)) {
      TRY(copy_folder(entry.path(), target));
      continue;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return std::unexpected("could not copy " + entry.path().string() + ": " + ec.message());
  }
  // A failed increment also ends the loop, and this check tells it from a normal end.
  if (ec) return std::unexpected("failed to read attachments: " + ec.message());
  return {};
}

// A missing source folder is nothing to copy.
Result<> copy_attachments(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto status = fs::symlink_status(from, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // A missing path can come back with this error set, so it counts as nothing to copy while
    // other errors are reported.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("failed to read attachments: " + ec.message());
    return {};
  }
  // Opens the source before copy_folder creates the target, so a source that can't be read leaves
  // no empty folder behind.
  fs::directory_iterator probe(from, ec);
  if (ec) return std::unexpected("failed to read attachments: " + ec.message());
  return copy_folder(from, to);
}

// `text` is `events` written out one per line, so the log on disk and the events returned to the
// caller agree.
struct CopiedLog {
  std::string text;
  std::vector<records::AgentEvent> events;
};

// The source's events, rewritten for the fork.
CopiedLog copy_log(std::vector<records::AgentEvent> events, const std::string& fork_id,
                   const std::string& old_root, const std::string& new_root,
                   const std::string& cwd) {
  CopiedLog copy;
  copy.events = std::move(events);
  store::rebase_forked_events(copy.events, fork_id, old_root, new_root, cwd);
  for (const auto& event : copy.events) {
    copy.text += records::write_agent_event(event);
    copy.text += '\n';
  }
  return copy;
}

asio::awaitable<Result<std::string>> copy_fx_conversation(std::string thread_id) {
  auto program = co_await harness::find_fx();
  auto command = harness::tool_command(program);
  command.argv.insert(command.argv.end(), {"session", "recover", thread_id, "--json"});
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.kill_on_drop = true;
  auto out = co_await runtime::capture_output(std::move(command), std::chrono::seconds(30));
  if (!out) {
    if (out.error().kind == runtime::RunFailure::Kind::timed_out)
      co_return std::unexpected(std::string("fx took too long to copy the conversation"));
    co_return std::unexpected("couldn't run fx to copy the conversation: " + out.error().text);
  }
  co_return read_fx_copy_id(out->stdout_text);
}

}  // namespace

// The answer {"status":"recovered","recovered_id":"c2"} gives c2. A status of "failed" gives an
// error ending in "(failed)", and an empty array one ending in "(no status)". A string under
// "error" wins over any status, and a recovered answer with an empty id is refused too.
Result<std::string> read_fx_copy_id(std::string_view output) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(with_cause("fx answered the fork with something else", e.what()));
  }
  // Any other JSON value is an answer without a status.
  if (!value.is_object()) value = nlohmann::json::object();
  if (auto error = value.find("error"); error != value.end() && error->is_string())
    return std::unexpected("fx could not copy this conversation: " + error->get<std::string>());
  std::string status = "no status";
  if (auto s = value.find("status"); s != value.end() && s->is_string()) status = *s;
  auto id = value.find("recovered_id");
  if (status == "recovered" && id != value.end() && id->is_string() &&
      !id->get<std::string>().empty())
    return id->get<std::string>();
  return std::unexpected("fx could not copy this conversation (" + status + ")");
}

asio::awaitable<Result<ForkResult>> fork_session(std::string session_id, std::string fork_id,
                                                 bool worktree) {
  // Both ids name files of the data directory.
  CO_TRY_VOID(store::check_safe_id(session_id));
  CO_TRY_VOID(store::check_safe_id(fork_id));

  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("unknown session " + session_id);
  const records::SessionIndexItem source = std::move(*found);
  const Kind kind = source.harness.kind();
  if (kind == Kind::Unknown)
    co_return std::unexpected(std::string(source.harness.id()) + " sessions cannot be forked yet");

  // An id already in use would lose that session's history; refused again
  // when the fork's log is put in place.
  CO_TRY_VOID(co_await store::check_new_session_id(fork_id));

  // A running turn still appends events, so a log copied now would stop in the middle of it.
  if (co_await is_turn_running(session_id))
    co_return std::unexpected(std::string("wait for the turn to finish before forking it"));

  // A failed lookup counts as a record: only a store that answers without
  // one stops the fork.
  if (kind == Kind::Grok) {
    auto record = harness::find_grok_session_dir(session_id);
    if (record && !*record)
      co_return std::unexpected(std::string(
          "grok has no record of this conversation — it files one under the directory it ran "
          "in, and that directory is gone"));
  }

  // These three need the id further down: the fx copy dereferences it, and the other two put it in
  // the fork's entry.
  if ((kind == Kind::Codex || kind == Kind::Fx || kind == Kind::OpenCode) && !source.thread_id)
    co_return std::unexpected("this " + harness_label(source.harness) +
                              " session has no conversation to fork yet");

  std::optional<std::string> new_worktree;
  if (worktree) {
    // Refused before create_worktree, so no worktree is made for a fork that can't use it.
    if (kind == Kind::OpenCode)
      co_return std::unexpected(std::string(
          "OpenCode keeps a session in the folder it started in, so a fork can't move to a new "
          "worktree. Fork it in place instead."));
    auto name = co_await create_worktree(source.project_path, std::nullopt);
    new_worktree = CO_TRY(std::move(name));
  }

  auto read_or = co_await store::read_session_events(session_id);
  auto source_events = CO_TRY(std::move(read_or));
  if (source_events.empty())
    co_return std::unexpected(std::string("this session has no conversation to fork yet"));

  auto data_or = co_await store::resolve_data_dir();
  auto data = CO_TRY(std::move(data_or));
  auto fork_log_or = co_await store::session_log_path(fork_id);
  auto fork_log = CO_TRY(std::move(fork_log_or));
  const fs::path old_root = data / "attachments" / session_id;
  const fs::path new_root = data / "attachments" / fork_id;

  fs::path fork_path = fork_log;
  // Copied beside their places first; they are moved in only once the id is
  // claimed, so a fork that loses its id to another changes nothing of it.
  // A crash before the move leaves them for the next start to remove.
  const std::string staged_name = store::fork_staged_name(fork_id);
  // Staged in the same folders as the final places: hard links and renames do not work across
  // filesystems.
  const fs::path staged_log = fork_path.parent_path() / staged_name;
  const fs::path staged_files = new_root.parent_path() / staged_name;
  auto discard_staged = [staged_log, staged_files] {
    std::error_code ec;
    fs::remove(staged_log, ec);
    fs::remove_all(staged_files, ec);
  };
  // Noted before anything is staged: a crash after the log's link and before
  // the index is saved leaves the note, and the next start undoes the fork.
  auto note_or =
      co_await store::note_unfinished(store::kForkNoteKind, store::fork_note_text(fork_id));
  const fs::path note = CO_TRY(std::move(note_or));
  // Once the note exists, every failure before the claim has to leave through here, or the staged
  // files and the note would stay behind.
  auto give_up = [&note,
                  &discard_staged](std::string error) -> asio::awaitable<Result<ForkResult>> {
    // Files first, note second: a crash between the two still leaves the note for the next start.
    discard_staged();
    co_await store::clear_unfinished(note);
    co_return std::unexpected(std::move(error));
  };
  std::string cwd = source.cwd;
  auto copy_job = [source_events = std::move(source_events), staged_log, staged_files, old_root,
                   new_root, fork_id, cwd]() mutable -> Result<std::vector<records::AgentEvent>> {
    TRY(copy_attachments(old_root, staged_files));
    // The events are given new_root although the files are still in staged_files; their paths
    // become right when the claim renames the folder.
    auto copy =
        copy_log(std::move(source_events), fork_id, old_root.string(), new_root.string(), cwd);
    // Through a temporary and a rename, so a failed write leaves no torn log.
    if (auto written = store::write_atomic_sync(staged_log, copy.text); !written)
      return std::unexpected(with_cause("could not write " + staged_log.string(), written.error()));
    return std::move(copy.events);
  };
  auto copied = co_await runtime::spawn_blocking(std::move(copy_job));
  // The outer failure is that of running the job, the inner one the job's own error; both end the
  // fork the same way.
  if (!copied || !*copied) {
    std::string error = copied ? copied->error() : copied.error();
    co_return co_await give_up(std::move(error));
  }
  std::vector<records::AgentEvent> events = std::move(**copied);

  // Both paths are looked up here because claim.take is a plain function and can't await them.
  std::optional<fs::path> pi_from, pi_to;
  if (kind == Kind::Pi) {
    auto from = co_await store::pi_session_path(session_id);
    auto to = co_await store::pi_session_path(fork_id);
    if (!from || !to) {
      std::string error = !from ? from.error() : to.error();
      co_return co_await give_up(std::move(error));
    }
    pi_from = std::move(*from);
    pi_to = std::move(*to);
  }

  // Codex and OpenCode forks begin with the source's id, from which a Codex start can then fork
  // the thread. An fx fork gets the id of its fresh copy, and other kinds get none, whatever the
  // item held before.
  std::optional<std::string> thread_id;
  if (kind == Kind::Codex || kind == Kind::OpenCode) thread_id = source.thread_id;
  if (kind == Kind::Fx) {
    auto copy = co_await copy_fx_conversation(*source.thread_id);
    if (!copy) co_return co_await give_up(copy.error());
    thread_id = std::move(*copy);
  }

  auto item_or = git::fork_session_item(source, fork_id, new_worktree);
  if (!item_or) co_return co_await give_up(item_or.error());
  records::SessionIndexItem item = std::move(*item_or);
  item.thread_id = std::move(thread_id);
  // Under the index change: the log is linked into place (never over
  // another), then the attachments and pi's conversation follow it.
  store::NewSessionClaim claim;
  // A take that fails removes what it had put in place before it returns. The captures by
  // reference hold because add_new_session is awaited in this same frame.
  claim.take = [&]() -> Result<> {
    // link() fails with EEXIST in one step when the name is taken, where rename() would replace
    // the file, so of two forks racing for one id only one gets it.
    if (::link(staged_log.c_str(), fork_path.c_str()) != 0) {
      if (errno == EEXIST) return std::unexpected("a session " + fork_id + " already exists");
      return std::unexpected(
          with_cause("could not write " + fork_path.string(), runtime::os_error_text(errno)));
    }
    std::error_code ec;
    std::string failure;
    bool moved = false;
    // A source without attachments has no staged folder, and the move is skipped.
    if (fs::exists(staged_files, ec)) {
      fs::rename(staged_files, new_root, ec);
      // Remembers that new_root came from this fork, so a failed rename does not lead to deleting
      // a folder that was there already.
      moved = !ec;
    }
    if (ec) {
      failure = "could not copy the session's files for the fork: " + ec.message();
    } else if (pi_from) {
      fs::copy_file(*pi_from, *pi_to, fs::copy_options::overwrite_existing, ec);
      if (ec) failure = "could not copy " + pi_from->string() + ": " + ec.message();
    }
    if (!failure.empty()) {
      std::error_code ignored;
      fs::remove(fork_path, ignored);
      if (moved) fs::remove_all(new_root, ignored);
      return std::unexpected(std::move(failure));
    }
    return {};
  };
  // Takes back a claim whose files are already in place; `pi_to` is set for pi sessions only.
  claim.undo = [&] {
    std::error_code ec;
    fs::remove(fork_path, ec);
    fs::remove_all(new_root, ec);
    if (pi_to) fs::remove(*pi_to, ec);
  };
  // The store gets a copy because `item` is still needed for the result.
  auto stored = item;
  auto added = co_await store::add_new_session(std::move(stored), std::move(claim));
  // Needed after success too: the staged log is a second name for the linked file, and removing it
  // leaves the fork's log intact.
  discard_staged();
  // Saved, or undone by the claim: nothing is left for the start either way.
  co_await store::clear_unfinished(note);
  if (!added) co_return std::unexpected(added.error());
  ForkResult result{std::move(item), std::move(events)};
  co_return result;
}

}  // namespace nolm::engine
