#pragma once
// The lines the main program writes on the overlay's standard input:
// "waiting {json}", "done {id}" and "prefs".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace nolm::devaze {

struct PrMark {
  uint64_t number = 0;
  std::string headRefName;
  bool isDraft = false;
  std::string state;
  std::string checksState;
  friend bool operator==(const PrMark&, const PrMark&) = default;
};
NOLM_JSON_RECORD(PrMark, "PrMark", field("number", &PrMark::number, kDefault),
                 field("headRefName", &PrMark::headRefName, kDefault),
                 field("isDraft", &PrMark::isDraft, kDefault),
                 field("state", &PrMark::state, kDefault),
                 field("checksState", &PrMark::checksState, kDefault))

struct WaitingTask {
  std::string id;
  std::string title;
  std::string projectPath;
  std::string modified;
  std::optional<std::string> need;
  bool ready = false;
  std::optional<PrMark> pr;
  friend bool operator==(const WaitingTask&, const WaitingTask&) = default;
};
NOLM_JSON_RECORD(WaitingTask, "WaitingTask", field("id", &WaitingTask::id, kDefault),
                 field("title", &WaitingTask::title, kDefault),
                 field("projectPath", &WaitingTask::projectPath, kDefault),
                 field("modified", &WaitingTask::modified, kDefault),
                 field("need", &WaitingTask::need, kDefault),
                 field("ready", &WaitingTask::ready, kDefault),
                 field("pr", &WaitingTask::pr, kDefault))

struct Waiting {
  std::string id;
  std::string note;
  std::vector<WaitingTask> rows;
};
NOLM_JSON_RECORD(Waiting, "Waiting", field("id", &Waiting::id), field("note", &Waiting::note),
                 field("rows", &Waiting::rows, kDefault))

// What a waiting or done line hands the model.
struct WaitingUpdate {
  std::string id;
  std::optional<std::string> note;
  std::vector<WaitingTask> rows;
  friend bool operator==(const WaitingUpdate&, const WaitingUpdate&) = default;
};

std::expected<Waiting, std::string> read_waiting(std::string_view text);

struct PrefsLine {
  friend bool operator==(const PrefsLine&, const PrefsLine&) = default;
};
struct Unreadable {
  std::string error;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using ParentLine = std::variant<std::monostate, WaitingUpdate, PrefsLine, Unreadable>;

// One line (without its "\n"); monostate for a line that is ignored.
ParentLine parse_parent_line(std::string_view line);

inline constexpr std::size_t kParentLineLimit = 1 << 20;

// Reads `fd` line by line until its end or a read error (a line that is
// not UTF-8 counts as one), handing each line's meaning to `on_line`; a
// line over 1 MiB is dropped and reported as unreadable. An unreadable
// line is logged as "[devaze] unreadable waiting line: …".
void read_parent_line_loop(int fd, const std::function<void(ParentLine)>& on_line);

}  // namespace nolm::devaze
