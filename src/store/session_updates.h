#pragma once
// Changes of single entries of the session index. Each is one whole
// read-modify-write inside change_index; an entry is found by exact id (the
// first when ids repeat), and an id with no entry changes nothing and answers
// none, except for the issue operations, which fail. None of them emits an
// interface event: their callers do.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::store {

namespace asio = boost::asio;

// Absent flags are left as they are.
struct SessionFlags {
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
  std::optional<bool> aside;
};

// Appends the entry; an existing entry with the same id is not looked for.
asio::awaitable<Result<>> add_session(records::SessionIndexItem item);

// What a new session puts in place under the index lock once its id is
// known to be free (a fork's log), and how that is taken back when the
// index cannot be saved.
struct NewSessionClaim {
  std::move_only_function<Result<>()> take;
  std::move_only_function<void()> undo;
};
// Appends the entry of a session made under a caller-chosen id, refusing
// with "a session {id} already exists" when an entry or a log of that id is
// there. The check, the claim and the save are one change of the index, so
// of two callers with the same id exactly one succeeds.
asio::awaitable<Result<>> add_new_session(records::SessionIndexItem item, NewSessionClaim claim);
// The same refusal without the lock, before work that a refusal would undo.
asio::awaitable<Result<>> check_new_session_id(std::string session_id);
// Told each flag that set_session_flags turned, once it is saved. The
// analytics install it as the program starts (a turned flag is a used
// feature); unset, nobody is told.
using FlagTurnedHook = void (*)(std::string_view word) noexcept;
void set_flag_turned_hook(FlagTurnedHook hook);

// Stores the given flags; aside given as false stamps `modified`. After the
// save, each flag that changed goes to the flag-turned hook ("settle",
// "unsettle", "pin", "unpin", "set_aside", "unset_aside", in that order).
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_flags(
    std::string session_id, SessionFlags flags);
// in_progress and completed stamp `modified`; idle leaves it.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_status(
    std::string session_id, records::SessionStatus status);
// Sets the need, stamped now, or clears it.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_need(
    std::string session_id, std::optional<std::string> text);
// An agent's title for the session, unless the user locked the title;
// true when it was applied.
bool apply_reported_title(records::SessionIndexItem& entry, std::string_view title);
// None, and nothing written, when the title is locked.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_title(
    std::string session_id, std::string title);
// The user's rename: the title is stored and locked against automatic
// titles, whether or not it was locked before.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> rename_session_title(
    std::string session_id, std::string title);
// Records the agent program's own thread id.
asio::awaitable<Result<>> record_agent_start(std::string session_id, std::string thread_id);
// Replaces the reference to the same issue (same tracker, and the same id or
// the same identifier ignoring ASCII case) in place, else appends it.
// Answers the entry's references after the change.
asio::awaitable<Result<std::vector<records::IssueRef>>> add_session_issues(std::string session_id,
                                                                           records::IssueRef issue);
// Removes every reference whose id is the key or whose identifier is the key
// ignoring ASCII case.
asio::awaitable<Result<std::vector<records::IssueRef>>> edit_session_issues(std::string session_id,
                                                                            std::string key);

}  // namespace nolm::store
