#pragma once
// What the pill shows, worked out from the model: the waiting count's text,
// the done state's entries (latest report first), the bot a lone task
// belongs to, and the spring its face drops out on. Qt-free.

#include <optional>
#include <string>
#include <vector>

#include "main/model.h"
#include "view/colour.h"

namespace nolm::devaze {

inline constexpr uint32_t kAmber = 0xE5C057;
inline constexpr uint32_t kGreen = 0x09BB83;

// "1 task needs attention", "2 tasks need attention".
std::string waiting_text(size_t count);

struct DoneEntry {
  std::string id;
  std::string title;  // the bot's name, else the session's title
  std::vector<WaitingTask> rows;
  std::optional<std::string> note;
  std::optional<Bot> bot;
};
std::vector<DoneEntry> done_entries(const Devaze& model);

// The done state: nothing waits for an answer and reports are listed.
bool pill_done_state(const Devaze& model);
// The accent: amber while waiting or when a report has a note, else green.
uint32_t pill_accent(const Devaze& model);

// The bot of the one task the pill is about: the only waiting session, or
// the only report; none otherwise.
std::optional<Bot> pill_subject_bot(const Devaze& model);

// What a waiting task needs from the user: its session's need while that
// is not older than the session's last change, else (session unknown) the
// task's own; none otherwise.
std::optional<std::string> need_text(const Devaze& model, const WaitingTask& task);
// Ready, with a pull request, in a project on this machine.
bool can_merge(const WaitingTask& task);

// The done list's greatest height: the work area less 140, within 130 and
// 420, when some report has task rows; 130 otherwise.
float done_list_height(float work_area_height, bool any_rows);

// The face's spring: 0 until 0.12 s, then a spring of damping ratio 0.7 and
// period 0.55 s (about 1.046 at its peak, 0.9988 at 1 s).
float face_progress(float seconds);

}  // namespace nolm::devaze
