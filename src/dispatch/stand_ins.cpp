/*
 * Answers commands that have no bound body. run_row comes here after the arguments were read and
 * find_body returned nothing; the command's row is looked up by name and its form picks the
 * answer. The lookup relies on the table being sorted once at start and constant afterwards.
 */
#include "dispatch/stand_ins.h"

#include <algorithm>
#include <string>

#include "dispatch/encode_answer.h"
#include "issues/unavailable.h"

namespace nolm::dispatch {

namespace {

using F = StandInForm;

constexpr std::string_view kBots = "bots are";
constexpr std::string_view kDictation = "dictation is";

const std::vector<StandIn> kRows = [] {
  std::vector<StandIn> rows = {};
  // find_stand_in searches by halves, so this order and its comparison must stay the same.
  std::sort(rows.begin(), rows.end(),
            [](const StandIn& a, const StandIn& b) { return a.command < b.command; });
  return rows;
}();

}  // namespace

// "bots are" gives "bots are not available in this build yet."
std::string not_available(std::string_view what) {
  std::string message(what);
  message += " not available in this build yet.";
  return message;
}

const std::vector<StandIn>& stand_ins() { return kRows; }

std::optional<StandIn> find_stand_in(std::string_view command) {
  auto it =
      std::lower_bound(kRows.begin(), kRows.end(), command,
                       [](const StandIn& row, std::string_view c) { return row.command < c; });
  // lower_bound gives the first name not below `command`, which may be a later one: looking for
  // "b" among "a" and "c" finds "c".
  if (it == kRows.end() || it->command != command) return std::nullopt;
  return *it;
}

Answer stand_in_answer(std::string_view command) {
  std::optional<StandIn> row = find_stand_in(command);
  // For "stop_task" this reads "stop_task is not available in this build yet."
  if (!row) return Answer::failure_message(not_available(std::string(command) + " is"));
  switch (row->form) {
    case F::Message:
      return Answer::failure_message(not_available(row->what));
    case F::IssueUnavailable:
      // Encoded as a failed result, so the detail arrives as a structured error instead of plain
      // text.
      return encode_answer(std::expected<void, issues::IssueUnavailable>(
          std::unexpect, issues::unavailable::Other{not_available(row->what)}));
    case F::NullFailure:
      return Answer::failure("null");
    case F::NullSuccess:
      return Answer::success("null");
    case F::EmptyList:
      return Answer::success("[]");
  }
  return Answer::failure_message(not_available(std::string(command) + " is"));
}

}  // namespace nolm::dispatch
