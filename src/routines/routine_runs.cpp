#include "routines/routine_runs.h"

#include <map>
#include <mutex>
#include <set>

#include "base/unicode.h"

namespace nolm::routines {

namespace {

struct Runs {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> by_session;  // guarded by lock
  std::vector<FinishedRun> finished;                           // guarded by lock
  std::set<std::string, std::less<>> replied;                  // guarded by lock
};

Runs& runs() {
  static auto* r = new Runs;
  return *r;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void register_routine_run(std::string session_id, std::string run_id) {
  std::lock_guard guard(runs().lock);
  runs().by_session[std::move(session_id)] = std::move(run_id);
}

std::optional<std::string> routine_map_lookup(std::string_view session_id) {
  std::lock_guard guard(runs().lock);
  auto it = runs().by_session.find(session_id);
  if (it == runs().by_session.end()) return std::nullopt;
  return it->second;
}

bool finish_routine_run(std::string_view session_id, std::optional<std::string> text,
                        bool succeeded) {
  std::lock_guard guard(runs().lock);
  auto it = runs().by_session.find(session_id);
  if (it == runs().by_session.end()) return false;
  FinishedRun run;
  run.run_id = it->second;
  run.session_id = std::string(session_id);
  run.outcome = !succeeded              ? RunOutcome::Failed
                : is_silent_reply(text) ? RunOutcome::Silent
                                        : RunOutcome::Replied;
  run.text = std::move(text);
  runs().finished.push_back(std::move(run));
  runs().by_session.erase(it);
  return true;
}

bool is_silent_reply(const std::optional<std::string>& text) {
  if (!text) return true;
  std::string_view rest = trim_white_space(*text);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  rest = trim_white_space(rest);
  return rest.empty() || equals_ascii_nocase(rest, "nothing new");
}

void note_routine_reply(std::string session_id) {
  std::lock_guard guard(runs().lock);
  runs().replied.insert(std::move(session_id));
}

bool routine_replied(std::string_view session_id) {
  std::lock_guard guard(runs().lock);
  return runs().replied.contains(session_id);
}

std::vector<FinishedRun> finished_runs_for_tests() {
  std::lock_guard guard(runs().lock);
  return runs().finished;
}

void forget_routine_runs_for_tests() {
  std::lock_guard guard(runs().lock);
  runs().by_session.clear();
  runs().finished.clear();
  runs().replied.clear();
}

}  // namespace nolm::routines
