#include "bots/task_updates.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/time.h"
#include "bots/bot_lookups.h"
#include "bots/session_notes.h"
#include "remote/parent_reports.h"
#include "remote/remote_tasks.h"
#include "store/session_queries.h"

namespace nolm::bots {
namespace {

constexpr size_t kMostTasks = 8;
constexpr std::string_view kUser = "the user ";

struct BotUpdates {
  std::string folder;
  std::vector<TaskUpdate> tasks;
};

struct Pending {
  std::mutex lock;
  std::vector<BotUpdates> bots;
};

Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void add_task_update(BotUpdates& entry, std::string session_id, std::string title,
                     std::string line) {
  auto task = std::ranges::find(entry.tasks, session_id, &TaskUpdate::session_id);
  if (task != entry.tasks.end()) {
    if (std::ranges::find(task->lines, line) == task->lines.end())
      task->lines.push_back(std::move(line));
    return;
  }
  entry.tasks.push_back(TaskUpdate{std::move(session_id), std::move(title), {std::move(line)}});
  if (entry.tasks.size() > kMostTasks) entry.tasks.erase(entry.tasks.begin());
}

}  // namespace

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
    joined += after_user && user ? line.substr(kUser.size()) : line;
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
                                            std::string line, std::optional<uint64_t>) {
  if (task_id == chat.session_id) return std::nullopt;
  std::lock_guard guard(pending().lock);
  auto& bots = pending().bots;
  auto entry = std::ranges::find_if(
      bots, [&](const BotUpdates& b) { return same_path(b.folder, chat.cwd); });
  if (entry == bots.end()) entry = bots.insert(bots.end(), BotUpdates{chat.cwd, {}});
  add_task_update(*entry, std::move(task_id), clean_task_title(title), std::move(line));
  return entry->folder;
}

std::optional<std::string> take_since_last_turn(std::string_view folder) {
  std::vector<TaskUpdate> tasks;
  {
    std::lock_guard guard(pending().lock);
    auto& bots = pending().bots;
    auto entry = std::ranges::find_if(
        bots, [&](const BotUpdates& b) { return same_path(b.folder, folder); });
    if (entry == bots.end()) return std::nullopt;
    tasks = std::move(entry->tasks);
    bots.erase(entry);
  }
  if (tasks.empty()) return std::nullopt;
  return since_last_turn_note(tasks);
}

asio::awaitable<std::optional<records::SessionIndexItem>> reporting_bot(
    records::SessionIndexItem task) {
  const std::string id = task.session_id;
  if (auto chat = co_await bot_chat_ancestor(std::move(task))) co_return chat;
  auto link = co_await remote::remote_task_for(id);
  if (!link || !*link) co_return std::nullopt;
  auto parent = co_await store::find_session((*link)->parent);
  if (!parent || !*parent) co_return std::nullopt;
  co_return co_await bot_chat_ancestor(std::move(**parent));
}

asio::awaitable<UpdateRecord> report_since_last_turn(std::optional<uint64_t> merged,
                                                     std::string text,
                                                     records::SessionIndexItem task) {
  if (auto chat = co_await reporting_bot(task)) {
    auto folder = bot_task_updates(*chat, task.session_id, task.title, std::move(text), merged);
    if (!folder) co_return UpdateRecord{};
    co_return LocalUpdate{std::move(*folder)};
  }
  auto owing = co_await owing_ancestor(task);
  if (!owing) {
    log_line("[bot since err] " + log_safe(owing.error()));
    co_return UpdateRecord{};
  }
  if (!*owing) co_return UpdateRecord{};
  remote::KeptAct act{.id = now_rfc3339(),
                      .child = std::move(**owing),
                      .task = task.session_id,
                      .title = clean_task_title(task.title),
                      .text = std::move(text),
                      .merged = merged};
  std::string id = act.id;
  auto kept = co_await remote::keep_act(std::move(act));
  if (!kept) {
    log_line("[bot since err] " + log_safe(kept.error()));
    co_return UpdateRecord{};
  }
  co_return RemoteUpdate{std::move(id)};
}

void forget_task_updates_for_tests() {
  std::lock_guard guard(pending().lock);
  pending().bots.clear();
}

}  // namespace nolm::bots
