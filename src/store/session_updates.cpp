/*
 * Changes session entries by handing small edit functions to the index, which runs them within one
 * change and saves or discards according to their answer. Most setters go through change_entry,
 * which copies the edited entry out for the caller; the issue operations add a layer that turns a
 * missing entry into an error. Adding a session edits the whole list instead, since there is no
 * entry to find yet. Edit functions capture locals of the waiting coroutine by reference, so they
 * may run only while that coroutine is suspended on the change. Side effects outside the index,
 * such as the flag hook, wait until the save has succeeded.
 */
#include "store/session_updates.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/time.h"
#include "store/secret_masking.h"
#include "store/session_index.h"
#include "store/session_parents_internal.h"

namespace nolm::store {

namespace {

using records::IssueRef;
using records::SessionIndexItem;
using records::SessionStatus;
using Entry = std::optional<SessionIndexItem>;
using EntryChange = std::move_only_function<bool(SessionIndexItem&)>;

// Atomic because it may be installed on one thread while another finishes a flag change; null
// means there is nobody to tell.
constinit std::atomic<FlagTurnedHook> flag_turned_hook{nullptr};

// Runs `change` on the first entry with the id inside change_index and
// answers the entry after it. None, with nothing written, when no entry has
// the id or `change` returns false.
asio::awaitable<Result<Entry>> change_entry(std::string session_id, EntryChange change) {
  Entry out;
  auto edit = [&](SessionIndexItem& entry) {
    if (!change(entry)) return IndexChange::Discard;
    // The copy is taken after the change, so it holds the values being saved. It is answered only
    // if the save succeeds, since a failure leaves at the CO_TRY_VOID below.
    out = entry;
    return IndexChange::Save;
  };
  CO_TRY_VOID(co_await change_index_entry(std::move(session_id), std::move(edit)));
  co_return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are shifted ('A' 65 becomes 'a' 97); bytes outside ASCII must match exactly,
  // whatever the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes are compared first because std::equal takes b's length from a and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

using IssuesChange = std::move_only_function<void(std::vector<IssueRef>&)>;

// Runs `change` on the issues of the first entry with the id and answers
// them; fails when no entry has the id.
asio::awaitable<Result<std::vector<IssueRef>>> change_issues(std::string session_id,
                                                             IssuesChange change) {
  auto on_entry = [&change](SessionIndexItem& entry) {
    change(entry.issues);
    return true;
  };
  // The id is copied rather than moved, as the error text below still needs it.
  auto changed_or = co_await change_entry(session_id, std::move(on_entry));
  auto changed = CO_TRY(std::move(changed_or));
  if (!changed) co_return std::unexpected("no such session: " + session_id);
  co_return std::move(changed->issues);
}

}  // namespace

asio::awaitable<Result<>> add_session(SessionIndexItem item) {
  auto edit = [&](SessionList& list) {
    list.push_back(std::move(item));
    return IndexChange::Save;
  };
  co_return co_await change_index(std::move(edit));
}

namespace {

// The refusal of an id that an entry or a log already names.
Result<> id_free(const SessionList& list, const std::string& session_id, const fs::path& log) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the log's path also counts as
  // taken. So does a path whose status cannot be read, because only a definite not_found passes;
  // the error code overload keeps such failures from throwing.
  const bool log_there = fs::symlink_status(log, ec).type() != fs::file_type::not_found;
  if (log_there || std::ranges::find(list, session_id, &SessionIndexItem::session_id) != list.end())
    return std::unexpected("a session " + session_id + " already exists");
  return {};
}

}  // namespace

// The answer holds for one snapshot only. Another caller may take the id right after it, which is
// why add_new_session repeats the check inside its change.
asio::awaitable<Result<>> check_new_session_id(std::string session_id) {
  auto log_or = co_await session_log_path(session_id);
  auto log = CO_TRY(std::move(log_or));
  auto list_or = co_await load_index();
  auto list = CO_TRY(std::move(list_or));
  co_return id_free(*list, session_id, log);
}

asio::awaitable<Result<>> add_new_session(SessionIndexItem item, NewSessionClaim claim) {
  auto log_or = co_await session_log_path(item.session_id);
  auto log = CO_TRY(std::move(log_or));
  // Keeps the reason for a refusal apart from the result of the save, since the edit function can
  // only answer Save or Discard.
  Result<> refused;
  bool claimed = false;
  auto edit = [&](SessionList& list) {
    // The id is checked before the claim is taken, so a refused id puts nothing in place and needs
    // no undo.
    refused = id_free(list, item.session_id, log);
    if (!refused) return IndexChange::Discard;
    if (claim.take) {
      refused = claim.take();
      if (!refused) return IndexChange::Discard;
      // Set only once `take` has succeeded, so that `undo` never runs for a claim that was not
      // made.
      claimed = true;
    }
    list.push_back(std::move(item));
    return IndexChange::Save;
  };
  auto saved = co_await change_index(std::move(edit));
  // A refusal is answered first, whatever change_index reports for the discarded change. Only a
  // failed save after a successful claim reaches `undo`.
  if (!refused) co_return refused;
  if (!saved && claimed && claim.undo) claim.undo();
  co_return saved;
}

void set_flag_turned_hook(FlagTurnedHook hook) {
  flag_turned_hook.store(hook, std::memory_order_release);
}

asio::awaitable<Result<Entry>> set_session_flags(std::string session_id, SessionFlags flags) {
  // Words are gathered during the edit and told after the save, so the hook never hears of a
  // change that was not stored.
  std::vector<std::string_view> words;
  auto change = [&](SessionIndexItem& entry) {
    auto store = [&](bool& field, std::optional<bool> given, std::string_view on,
                     std::string_view off) {
      if (!given) return;
      // Compared before the field is overwritten: archived going from false to true gives
      // "settle", while true given for an entry already archived gives no word.
      if (*given != field) words.push_back(*given ? on : off);
      field = *given;
    };
    store(entry.archived, flags.archived, "settle", "unsettle");
    store(entry.pinned, flags.pinned, "pin", "unpin");
    // Stored directly, as a change of `hidden` has no word for the hook.
    if (flags.hidden) entry.hidden = *flags.hidden;
    store(entry.aside, flags.aside, "set_aside", "unset_aside");
    // An absent flag does not equal false, so only an explicit false stamps the time, and it does
    // so even when the entry was not set aside before.
    if (flags.aside == false) entry.modified = now_rfc3339();
    return true;
  };
  auto changed = co_await change_entry(std::move(session_id), std::move(change));
  if (!changed) co_return changed;
  // Loaded once, so all words of one change go to the same hook; the acquire pairs with the
  // release in set_flag_turned_hook.
  if (FlagTurnedHook hook = flag_turned_hook.load(std::memory_order_acquire))
    for (std::string_view word : words) hook(word);
  co_return changed;
}

asio::awaitable<Result<Entry>> set_session_status(std::string session_id, SessionStatus status) {
  auto change = [status](SessionIndexItem& entry) {
    entry.status = status;
    if (status != SessionStatus::Idle) entry.modified = now_rfc3339();
    return true;
  };
  co_return co_await change_entry(std::move(session_id), std::move(change));
}

asio::awaitable<Result<Entry>> set_session_need(std::string session_id,
                                                std::optional<std::string> text) {
  auto change = [&text](SessionIndexItem& entry) {
    if (text) {
      // The text is masked before it enters the entry, so the index and the answered copy both
      // hold the masked form.
      entry.need = records::TaskNeed{store::mask_secret_values(*text).text, now_rfc3339()};
    } else {
      entry.need.reset();
    }
    return true;
  };
  co_return co_await change_entry(std::move(session_id), std::move(change));
}

bool apply_reported_title(SessionIndexItem& entry, std::string_view title) {
  // Through change_entry, this false discards the edit, and set_session_title answers none just as
  // for an unknown id.
  if (entry.title_locked) return false;
  entry.title = std::string(title);
  return true;
}

asio::awaitable<Result<Entry>> set_session_title(std::string session_id, std::string title) {
  auto change = [&title](SessionIndexItem& entry) {
    return apply_reported_title(entry, store::mask_secret_values(title).text);
  };
  co_return co_await change_entry(std::move(session_id), std::move(change));
}

asio::awaitable<Result<Entry>> rename_session_title(std::string session_id, std::string title) {
  auto change = [&title](SessionIndexItem& entry) {
    entry.title = store::mask_secret_values(title).text;
    // From here on apply_reported_title refuses, while a further rename still goes through because
    // it does not look at the lock.
    entry.title_locked = true;
    return true;
  };
  co_return co_await change_entry(std::move(session_id), std::move(change));
}

asio::awaitable<Result<>> record_agent_start(std::string session_id, std::string thread_id) {
  auto change = [&thread_id](SessionIndexItem& entry) {
    entry.thread_id = std::move(thread_id);
    return true;
  };
  // Only an error is passed on; the entry is dropped, so an id without an entry also ends in
  // success.
  CO_TRY_DISCARD(co_await change_entry(std::move(session_id), std::move(change)));
  co_return Result<>{};
}

asio::awaitable<Result<std::vector<IssueRef>>> add_session_issues(std::string session_id,
                                                                  IssueRef issue) {
  auto change = [&issue](std::vector<IssueRef>& issues) {
    // The tracker must match in either case. Within one tracker, "AB-1" and "ab-1" are the same
    // issue even if their ids differ; only the first match is replaced.
    auto same = std::find_if(issues.begin(), issues.end(), [&](const IssueRef& stored) {
      return stored.tracker == issue.tracker &&
             (stored.id == issue.id ||
              equal_ignoring_ascii_case(stored.identifier, issue.identifier));
    });
    if (same != issues.end()) {
      *same = std::move(issue);
    } else {
      issues.push_back(std::move(issue));
    }
  };
  co_return co_await change_issues(std::move(session_id), std::move(change));
}

asio::awaitable<Result<std::vector<IssueRef>>> edit_session_issues(std::string session_id,
                                                                   std::string key) {
  auto change = [&key](std::vector<IssueRef>& issues) {
    // Unlike adding, this does not compare trackers, so one key can remove references from
    // several. A key that matches nothing still saves the entry and answers the list as it was.
    std::erase_if(issues, [&](const IssueRef& stored) {
      return stored.id == key || equal_ignoring_ascii_case(stored.identifier, key);
    });
  };
  co_return co_await change_issues(std::move(session_id), std::move(change));
}

}  // namespace nolm::store
