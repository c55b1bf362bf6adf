#pragma once
// The repairs the headless server makes at its start, before it serves: each
// logs its own failure and lets the start go on.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "engine/agent_exit.h"
#include "engine/agent_processes.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

namespace asio = boost::asio;

// The end written into the log of a turn that the server's end cut.
inline constexpr const char* kCutTurnText = engine::kServerStoppedText;

// kCutTurnText, and how many processes of the session the start ended,
// when it ended any.
std::string cut_turn_text(std::size_t ended_processes);

// Sessions still marked running start idle, each cut turn ended in its log
// as interrupted, saying how many of the session's processes the start
// ended (`ended`); the index is saved only when one was ("[status reset
// err] …").
asio::awaitable<void> reset_running_sessions(const engine::EndedProcesses& ended = {});
// Sessions whose worktree vanished point back at their project; the index is
// saved only when one changed ("[worktree backfill err] …").
asio::awaitable<void> backfill_worktrees();
// What a session delete that the server's end cut short leaves: each folder
// of "attachments" named by a session id (a hyphenated UUID) whose session
// neither the index nor a log names goes, and so does each upload's folder
// that a cut upload left empty. Nothing else is touched; an index that
// cannot be read keeps every folder ("[attachments sweep err] …").
asio::awaitable<void> sweep_unowned_attachments();
// The same for the sessions' folders of "browser/recordings": a deleted
// session's screen recordings and copied proofs go; the files filed there
// directly stay. An index that cannot be read or holds no session keeps
// every folder.
asio::awaitable<void> prune_recordings_of_deleted_sessions();
// The blocking part: removes the folders of "browser/recordings" of the
// sessions that neither `kept` (the sessions the index names) nor a log names.
void prune_browser_recordings(const std::filesystem::path& data_dir,
                              const std::set<std::string>& kept);
// The same for what else a delete removes after its answer: each session's
// folder of "browser/downloads" (what its pages saved) and pi's session file
// "pi-sessions/<id>.jsonl" (plain files only). The same rules as for the
// recordings.
asio::awaitable<void> sweep_unowned_downloads_and_pi_sessions();
// What a fork that the server's end cut after its log was linked in and
// before its index entry was saved leaves: for each fork note whose fork the
// index does not name, the fork's log "sessions/<id>.jsonl" and pi's copy
// "pi-sessions/<id>.jsonl" (plain files only) and its folder
// "attachments/<id>" (never followed through a link) go; then the note. An
// index that cannot be read keeps everything ("[fork sweep err] …").
asio::awaitable<void> undo_cut_forks();
// What a fork that the server's end cut before its copies moved into place
// leaves: its staged log in "sessions" (plain files only) and its staged
// attachments in "attachments" (folders, never followed through a link),
// named ".<session id>.<uuid>.part". They go whether or not the fork's
// session exists, as the fork was never answered; an index that cannot be
// read keeps them ("[fork sweep err] …").
asio::awaitable<void> sweep_cut_fork_copies();
// What a tool picture's copy that the server's end cut leaves: the staged
// file ".<uuid>.part" inside a session's folder "attachments/<session id>"
// (plain files only, folders never followed through a link). An index that
// cannot be read keeps them ("[picture sweep err] …").
asio::awaitable<void> sweep_cut_picture_copies();
// What a new session's start that the server's end cut between its index
// entry and its log's first message leaves: for each start note whose
// session the index names and whose log holds no user_message, the noted
// first message is logged and its turn ended as interrupted (kCutTurnText);
// then the note. An index or log that cannot be read keeps the note
// ("[session sweep err] …").
asio::awaitable<void> finish_cut_session_starts();
// What a delete that the server's end cut after its index entry was dropped
// leaves: for each delete note whose session the index no longer names, the
// log goes and the clean-up runs again (worktree, attachments, recordings,
// pi's file); then the note. An index that cannot be read, or a log that
// cannot be removed, keeps it ("[delete sweep err] …").
asio::awaitable<void> finish_cut_deletes();
// What a message's picture copies that the server's end cut before its log
// line leaves: each noted copy in "attachments/<session id>" that no
// user_message of the session's log names goes (plain files only); then the
// note. An index or log that cannot be read keeps it ("[attachments sweep
// err] …").
asio::awaitable<void> remove_unnamed_attachment_copies();
// The continue timer of every session with a continue-at time starts again
// ("[auto-continue] could not read index: …").
asio::awaitable<void> restart_auto_continues(events::EventSink& sink);

}  // namespace nolm::server
