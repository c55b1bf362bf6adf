/*
 * Turns pi's text lines and reply data into the records of the header. Failures stay mild here: a
 * bad command list becomes an empty one, and a line that cannot be modelled still gets a
 * description for the log.
 */
#include "harness/pi/records.h"

namespace nolm::pi {

json::Result<PiEvent> read_pi_event(std::string_view line) { return json::from_str<PiEvent>(line); }

namespace {
// Just enough of a line to name it.
struct LineHead {
  std::optional<std::string> type;
  std::optional<std::string> id;
};
NOLM_JSON_RECORD(LineHead, "LineHead", field("type", &LineHead::type), field("id", &LineHead::id))
}  // namespace

std::string describe_unmodelled_line(std::string_view line) {
  auto head = json::from_str<LineHead>(line);
  if (!head) return "unmodelled line, and not an object";
  std::string kind = head->type ? *head->type : std::string("no type field");
  // An id suggests that pi expects an answer, hence the stronger wording. A line with only the
  // type `foo` gives "unmodelled type `foo`".
  if (head->id) return "unmodelled request `" + kind + "` — the turn may be blocked behind it";
  return "unmodelled type `" + kind + "`";
}

std::vector<SlashCommand> read_pi_commands(const nlohmann::json& data) {
  auto read = json::from_json<CommandsData>(data);
  if (!read) return {};
  std::vector<SlashCommand> out;
  out.reserve(read->commands.size());
  for (auto& command : read->commands) {
    SlashCommand entry;
    entry.name = std::move(command.name);
    // A command without a description is kept, with empty text.
    entry.description = command.description.value_or("");
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nolm::pi
