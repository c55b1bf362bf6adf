/*
 * Gathers what happened to a bot's tasks outside its chat, keyed by the bot's folder, and hands it
 * over as one note: the bot's next turn takes it, or a delayed wake sends it into the newest chat.
 * A report looks for a bot on this machine first and otherwise keeps an act for the parent's
 * machine. The UpdateRecord it returns lets the update be withdrawn, which tell_before and
 * tell_after use around a user's action. The tables are process-wide, each behind its own mutex;
 * no two of these are held together, and none across a co_await.
 */
#include "bots/task_updates.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_lookups.h"
#include "bots/chat_followups.h"
#include "bots/session_notes.h"
#include "remote/parent_reports.h"
#include "remote/remote_tasks.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::bots {
namespace {

constexpr size_t kMostTasks = 8;
constexpr std::string_view kUser = "the user ";

struct BotUpdates {
  std::string folder;
  std::vector<TaskUpdate> tasks;
};

constexpr std::chrono::milliseconds kWakeDelay{10000};
// Attempts 1 to 3 arm another one on failure. Starting from 10 s, the waits are 10, 20, 40 and 80
// s, and after the fourth failure the updates simply stay pending.
constexpr int kWakeRetries = 3;

struct Pending {
  std::mutex lock;
  std::vector<BotUpdates> bots;  // guarded by lock
};

// Allocated once and never freed, so a detached wake still running at process exit does not touch
// a destroyed table. The two accessors below work the same way.
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

// Pairs of task id and pull-request number. They outlive the pending updates: taking or
// withdrawing a line leaves its pair here.
struct ReportedPrs {
  std::mutex lock;
  std::set<std::pair<std::string, uint64_t>, std::less<>> reported;  // guarded by lock
};

ReportedPrs& reported_prs() {
  static auto* r = new ReportedPrs;
  return *r;
}

// Only the wake that still holds its folder's newest number delivers. The
// numbers never repeat, so a wake armed before the table was forgotten never
// passes for a later one.
struct Wakes {
  std::mutex lock;
  uint64_t last_generation = 0;                              // guarded by lock
  std::map<std::string, uint64_t, std::less<>> generations;  // guarded by lock
  WakeSender send;                                           // guarded by lock
  runtime::Clock* clock = nullptr;                           // guarded by lock
};

Wakes& wakes() {
  static auto* w = new Wakes;
  return *w;
}

// Compares with same_path rather than byte by byte, so spellings it holds equal share one entry,
// which keeps the spelling it was created with. The caller must hold the pending lock while it
// uses the iterator.
std::vector<BotUpdates>::iterator find_bot(std::vector<BotUpdates>& bots, std::string_view folder) {
  return std::ranges::find_if(bots,
                              [&](const BotUpdates& b) { return same_path(b.folder, folder); });
}

// Adds a line to the task's list, or starts a new task at the back. A known task keeps its place
// and its first title, and a repeated line is dropped.
void add_task_update(BotUpdates& entry, std::string session_id, std::string title,
                     std::string line) {
  auto task = std::ranges::find(entry.tasks, session_id, &TaskUpdate::session_id);
  if (task != entry.tasks.end()) {
    if (std::ranges::find(task->lines, line) == task->lines.end())
      task->lines.push_back(std::move(line));
    return;
  }
  entry.tasks.push_back(TaskUpdate{std::move(session_id), std::move(title), {std::move(line)}});
  // One call adds at most one task, so one erase restores the limit. The front is the task
  // recorded first, even if it got a line recently: a ninth task pushes out the first.
  if (entry.tasks.size() > kMostTasks) entry.tasks.erase(entry.tasks.begin());
}

}  // namespace

// The title is later placed in double quotes inside a bracketed note, where these characters would
// end the quote, the note or the line early. Each is a single ASCII byte, so other UTF-8
// characters stay whole.
std::string clean_task_title(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '"' || c == ']') c = ' ';
  }
  return out;
}

std::string task_update_line(const TaskUpdate& task) {
  std::string joined;
  bool after_user = false;
  for (const auto& line : task.lines) {
    const bool user = line.starts_with(kUser);
    if (!joined.empty()) joined += ", then ";
    // "the user stopped its turn" followed by "the user settled it" reads "the user stopped its
    // turn, then settled it".
    joined += after_user && user ? line.substr(kUser.size()) : line;
    // Set from the full line, not the shortened one, so a third user line in a row is shortened
    // too.
    after_user = user;
  }
  return "- Task \"" + task.title + "\" (" + task.session_id + "): " + joined + ".";
}

std::string since_last_turn_note(const std::vector<TaskUpdate>& tasks) {
  std::string lines;
  for (const auto& task : tasks) {
    if (!lines.empty()) lines += "\n";
    lines += task_update_line(task);
  }
  return "[Since your last turn, outside this chat:\n" + lines + "]\n\n";
}

std::optional<std::string> bot_task_updates(const records::SessionIndexItem& chat,
                                            std::string task_id, std::string title,
                                            std::string line, std::optional<uint64_t> merged) {
  // Done before the check below, and while task_id is still intact, since it is moved into the
  // pending entry later.
  if (merged) {
    std::lock_guard guard(reported_prs().lock);
    reported_prs().reported.emplace(task_id, *merged);
  }
  if (task_id == chat.session_id) return std::nullopt;
  std::string folder;
  {
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = find_bot(bots, chat.cwd);
    if (entry == bots.end()) entry = bots.insert(bots.end(), BotUpdates{chat.cwd, {}});
    add_task_update(*entry, std::move(task_id), clean_task_title(title), std::move(line));
    // The entry's own spelling, not chat.cwd: wakes are keyed by the exact string, so later lines
    // for this entry replace its wake instead of arming a second one.
    folder = entry->folder;
  }
  // Called after the pending lock is released. Each new line starts the 10 s again at attempt 1,
  // so a burst of lines goes out as one note.
  schedule_bot_wake(folder, kWakeDelay, 1);
  return folder;
}

// Does not disarm the wake; a wake that fires afterwards finds no entry and ends.
std::optional<std::string> take_since_last_turn(std::string_view folder) {
  std::vector<TaskUpdate> tasks;
  {
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = find_bot(bots, folder);
    if (entry == bots.end()) return std::nullopt;
    tasks = std::move(entry->tasks);
    bots.erase(entry);
  }
  // An entry can be left without tasks when withdraw_task_update removes its last one.
  if (tasks.empty()) return std::nullopt;
  return since_last_turn_note(tasks);
}

// An unknown bot and an unknown task both give an empty list.
std::vector<std::string> pending_task_lines(std::string_view folder, std::string_view session_id) {
  std::lock_guard guard(pending().lock);
  for (const auto& bot : pending().bots) {
    if (bot.folder != folder) continue;
    for (const auto& task : bot.tasks) {
      if (task.session_id == session_id) return task.lines;
    }
  }
  return {};
}

bool pr_reported(std::string_view session_id, uint64_t number) {
  std::lock_guard guard(reported_prs().lock);
  return reported_prs().reported.contains(std::pair(std::string(session_id), number));
}

void set_wake_sender(WakeSender send) {
  std::lock_guard guard(wakes().lock);
  wakes().send = std::move(send);
}

void set_wake_clock_for_tests(runtime::Clock* clock) {
  std::lock_guard guard(wakes().lock);
  wakes().clock = clock;
}

namespace {

// Sleeps, checks that it is still the folder's newest wake, then takes the pending updates and
// sends them. Parameters are held by value because the coroutine outlives the call that spawned
// it.
asio::awaitable<void> wake_bot(std::string folder, uint64_t generation, runtime::Clock* clock,
                               std::chrono::milliseconds delay, int attempt) {
  co_await clock->sleep_for(delay);
  WakeSender send;
  {
    std::lock_guard guard(wakes().lock);
    auto it = wakes().generations.find(folder);
    // A later line armed a newer wake, or another wake ran.
    if (it == wakes().generations.end() || it->second != generation) co_return;
    // Uses the number up, so this wake delivers at most once. The sender is copied here to be
    // called without the lock.
    wakes().generations.erase(it);
    send = wakes().send;
  }
  auto chats = co_await bot_chats(folder);
  // Without a chat the updates wait for the bot's next turn.
  if (!chats || chats->empty()) co_return;
  // The chat is found before the updates are taken, so a failed lookup leaves them pending.
  const std::string chat = chats->back().session_id;
  std::vector<TaskUpdate> tasks;
  {
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = find_bot(bots, folder);
    if (entry == bots.end()) co_return;
    tasks = std::move(entry->tasks);
    bots.erase(entry);
  }
  if (tasks.empty()) co_return;
  // The note ends in a blank line meant to separate it from a message that follows; here it is the
  // whole message.
  const std::string note(trim_white_space(since_last_turn_note(tasks)));
  // Starts as a failure, so with no sender bound the updates take the same put-back and retry path
  // as a failed send.
  Result<> sent(std::unexpect, "nothing can send into a chat yet");
  if (send) sent = co_await send(chat, note);
  if (sent) co_return;
  {
    // The failed note's tasks first, then what arrived meanwhile.
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = find_bot(bots, folder);
    if (entry == bots.end()) entry = bots.insert(bots.end(), BotUpdates{folder, {}});
    // Rebuilt through add_task_update so the limit and the duplicate check still hold. With eight
    // failed tasks and one new one, the oldest failed task is dropped.
    BotUpdates merged{entry->folder, std::move(tasks)};
    for (auto& task : entry->tasks) {
      for (auto& line : task.lines) add_task_update(merged, task.session_id, task.title, line);
    }
    *entry = std::move(merged);
  }
  log_line("[bot wake err] " + log_safe(sent.error()));
  // This takes a newer number, so it replaces a wake armed under the same folder string during the
  // send; that wake's lines are already merged and go out with this retry.
  if (attempt <= kWakeRetries) schedule_bot_wake(folder, delay * 2, attempt + 1);
}

}  // namespace

void schedule_bot_wake(std::string folder, std::chrono::milliseconds delay, int attempt) {
  uint64_t generation = 0;
  // The clock is the one set when the wake is armed, not when it first runs.
  runtime::Clock* clock = &runtime::Clock::system();
  {
    std::lock_guard guard(wakes().lock);
    // Overwriting the folder's number is what cancels an earlier wake: it still sleeps to its end,
    // then sees a different number and stops.
    generation = ++wakes().last_generation;
    wakes().generations[folder] = generation;
    if (wakes().clock) clock = wakes().clock;
  }
  asio::co_spawn(runtime::Runtime::global().executor(),
                 wake_bot(std::move(folder), generation, clock, delay, attempt),  // trivial-capture
                 asio::detached);
}

asio::awaitable<std::optional<records::SessionIndexItem>> reporting_bot(
    records::SessionIndexItem task) {
  // Copied first because the task is moved into the lookup on the next line.
  const std::string id = task.session_id;
  if (auto chat = co_await nearest_bot_chat(std::move(task))) co_return chat;
  // A failed lookup counts as no link, so the task then has no reporting bot.
  auto link = (co_await remote::remote_task_for(id)).value_or(std::nullopt);
  if (!link) co_return std::nullopt;
  auto parent = co_await store::find_session(link->parent);
  if (!parent || !*parent) co_return std::nullopt;
  co_return co_await nearest_bot_chat(std::move(**parent));
}

asio::awaitable<UpdateRecord> report_since_last_turn(std::optional<uint64_t> merged,
                                                     std::string text,
                                                     records::SessionIndexItem task) {
  // Passes a copy, since the task is still needed for the update or the kept act.
  if (auto chat = co_await reporting_bot(task)) {
    auto folder = bot_task_updates(*chat, task.session_id, task.title, std::move(text), merged);
    // The task is the bot's own chat, so nothing was recorded and the empty record leaves nothing
    // to withdraw.
    if (!folder) co_return UpdateRecord{};
    co_return LocalUpdate{std::move(*folder)};
  }
  auto owing = co_await owing_ancestor(task);
  if (!owing) {
    log_line("[bot since err] " + log_safe(owing.error()));
    co_return UpdateRecord{};
  }
  if (!*owing) co_return UpdateRecord{};
  remote::KeptAct act{.id = to_string(new_uuid_v7()),
                      .child = std::move(**owing),
                      .task = task.session_id,
                      .title = clean_task_title(task.title),
                      .text = std::move(text),
                      .merged = merged};
  // Saved before the act is moved away; withdrawing the act later needs this id.
  std::string id = act.id;
  auto kept = co_await remote::keep_act(std::move(act));
  if (!kept) {
    log_line("[bot since err] " + log_safe(kept.error()));
    co_return UpdateRecord{};
  }
  co_return RemoteUpdate{std::move(id)};
}

// Finds the line by its exact text, so the caller must pass the same words it reported. An empty
// record matches neither branch and does nothing.
asio::awaitable<void> withdraw_task_update(UpdateRecord record, std::string task_id,
                                           std::string text) {
  if (const auto* local = std::get_if<LocalUpdate>(&record)) {
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = find_bot(bots, local->folder);
    if (entry == bots.end()) co_return;
    auto task = std::ranges::find(entry->tasks, task_id, &TaskUpdate::session_id);
    if (task == entry->tasks.end()) co_return;
    std::erase(task->lines, text);
    // The bot's entry stays even without tasks, and its wake stays armed; both takers check for an
    // empty list.
    if (task->lines.empty()) entry->tasks.erase(task);
    co_return;
  }
  if (const auto* remote = std::get_if<RemoteUpdate>(&record)) {
    auto withdrawn = co_await remote::withdraw_act(remote->id);
    if (!withdrawn) log_line("[bot since err] " + log_safe(withdrawn.error()));
  }
}

// These texts start with kUser so that neighbouring ones can be joined. They also identify the
// line when it is withdrawn, so tell_before and tell_after must both get their text here.
std::string_view user_action_text(UserAction action) {
  switch (action) {
    case UserAction::Settled:
      return "the user settled it";
    case UserAction::Stopped:
      return "the user stopped its turn";
    case UserAction::Deleted:
      return "the user deleted it";
  }
  return "";
}

asio::awaitable<ActionTelling> tell_before(std::string session_id, UserAction action,
                                           TurnRunning turn_running) {
  ActionTelling out;
  auto found = co_await store::find_session(session_id);
  // Kept in the telling so tell_after still has the id and title if the operation removes the
  // session.
  if (found && *found) out.entry = std::move(**found);
  switch (action) {
    case UserAction::Settled:
      // Settling a task that is already archived tells nothing.
      out.tell = out.entry && !out.entry->archived;
      break;
    case UserAction::Stopped:
      // Has to be asked before the operation, which may end the turn.
      out.tell = co_await turn_running();
      break;
    case UserAction::Deleted:
      out.tell = true;
      break;
  }
  if (!out.tell || !out.entry) co_return out;
  bool remote = false;
  // Remote only when no bot here takes the report and an ancestor is owed one. A failed ancestor
  // lookup counts as local, which leaves the report to tell_after.
  if (!co_await reporting_bot(*out.entry)) {
    auto owing = co_await owing_ancestor(*out.entry);
    remote = owing && *owing;
  }
  out.before = remote || action == UserAction::Stopped;
  if (out.before) {
    out.recorded = co_await report_since_last_turn(
        std::nullopt, std::string(user_action_text(action)), *out.entry);
  }
  co_return out;
}

// Must get the telling from tell_before for the same action. For a deletion with a local bot
// nothing is recorded yet, so success reports it now and failure needs no withdrawal.
asio::awaitable<void> tell_after(ActionTelling telling, UserAction action, bool succeeded) {
  if (!telling.tell || !telling.entry) co_return;
  std::string text(user_action_text(action));
  if (telling.before) {
    if (!succeeded) {
      co_await withdraw_task_update(std::move(telling.recorded), telling.entry->session_id,
                                    std::move(text));
    }
    co_return;
  }
  if (succeeded) co_await report_since_last_turn(std::nullopt, std::move(text), *telling.entry);
}

void forget_task_updates_for_tests() {
  {
    std::lock_guard guard(pending().lock);
    pending().bots.clear();
  }
  {
    std::lock_guard guard(reported_prs().lock);
    reported_prs().reported.clear();
  }
  // The sender, the clock and last_generation are kept. Wakes still asleep find no number for
  // their folder and end.
  std::lock_guard guard(wakes().lock);
  wakes().generations.clear();
}

}  // namespace nolm::bots
