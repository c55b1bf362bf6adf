/*
 * Works out what the pill shows by reading the model, and changes nothing in it. Two lists decide
 * the outcome: the ordered group keys, which stand for waiting sessions, and the done list's
 * activity sessions, which count only once no key is left. The done state feeds the accent.
 * Entries and the subject bot go through one lookup that leads from a session id to a path and
 * from there to a bot.
 */
#include "panel/pill.h"

#include <algorithm>
#include <cmath>

#include "overlay/timestamp.h"

namespace nolm::devaze {

namespace {

// The pill's face follows the session's project; a done entry's bot is the
// one whose folder the session runs in.
enum class PairBy { project, folder };

// The result points into model.bots, so it must not be kept across a change to that list. The
// first session with the id decides: if no bot has its path, the answer is null.
const Bot* bot_of(const Devaze& model, const std::string& session_id, PairBy by) {
  for (const auto& s : model.session_list) {
    if (s.sessionId != session_id) continue;
    const std::string& path = by == PairBy::project ? s.projectPath : s.cwd;
    for (const auto& b : model.bots)
      if (b.path == path) return &b;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string waiting_text(size_t count) {
  return std::to_string(count) + (count == 1 ? " task needs" : " tasks need") + " attention";
}

std::vector<DoneEntry> done_entries(const Devaze& model) {
  std::vector<DoneEntry> out;
  // Walks the sessions backwards, so the last one added becomes the first entry.
  for (auto it = model.done_list.activity_sessions.rbegin();
       it != model.done_list.activity_sessions.rend(); ++it) {
    DoneEntry e;
    e.id = *it;
    const Bot* bot = bot_of(model, *it, PairBy::folder);
    e.title = bot ? bot->name : model.title_of_session(*it);
    if (auto n = model.done_list.activity_texts.find(*it);
        n != model.done_list.activity_texts.end())
      e.note = n->second;
    if (auto r = model.done_list.activity_tasks.find(*it);
        r != model.done_list.activity_tasks.end())
      e.rows = r->second;
    if (bot) e.bot = *bot;
    out.push_back(std::move(e));
  }
  return out;
}

bool pill_done_state(const Devaze& model) {
  return model.ordered_group_keys().empty() && !model.done_list.activity_sessions.empty();
}

uint32_t pill_accent(const Devaze& model) {
  if (!pill_done_state(model)) return kAmber;
  // A single noted report is enough to turn the whole pill amber.
  for (const auto& id : model.done_list.activity_sessions)
    if (model.done_list.activity_texts.count(id)) return kAmber;
  return kGreen;
}

std::optional<Bot> pill_subject_bot(const Devaze& model) {
  const auto keys = model.ordered_group_keys();
  const Bot* bot = nullptr;
  // One waiting session wins even when reports are listed. Two or more give no bot.
  if (keys.size() == 1) {
    bot = bot_of(model, keys.front(), PairBy::project);
  } else if (keys.empty() && model.done_list.activity_sessions.size() == 1) {
    bot = bot_of(model, model.done_list.activity_sessions.front(), PairBy::project);
  }
  if (!bot) return std::nullopt;
  return *bot;
}

std::optional<std::string> need_text(const Devaze& model, const WaitingTask& task) {
  for (const Session& s : model.session_list) {
    if (s.sessionId != task.id) continue;
    if (!s.need) return std::nullopt;
    const auto at = parse_timestamp(s.need->at), modified = parse_timestamp(s.modified);
    // Equal times pass: a need at 10:00:05 survives a change at 10:00:05 but not one at 10:00:06.
    // A time that can't be parsed also drops the need, without falling back to the task's own.
    if (!at || !modified || *at < *modified) return std::nullopt;
    return s.need->text;
  }
  return task.need;
}

bool can_merge(const WaitingTask& task) {
  return task.ready && task.pr && !task.projectPath.starts_with("nolm://");
}

float done_list_height(float work_area_height, bool any_rows) {
  // A height of 500 gives 360, 1080 gives 940 and is held at 420, and 200 gives 60 and is raised
  // to 130.
  return any_rows ? std::clamp(work_area_height - 140, 130.0f, 420.0f) : 130.0f;
}

float face_progress(float seconds) {
  const double t = double(seconds) - 0.12;
  if (t <= 0) return 0;
  // The factor 0.980196 is 7.996781 / 8.158349, which makes the curve leave 0 with no initial
  // speed.
  return float(1 - std::exp(-7.996781 * t) *
                       (std::cos(8.158349 * t) + 0.980196 * std::sin(8.158349 * t)));
}

}  // namespace nolm::devaze
