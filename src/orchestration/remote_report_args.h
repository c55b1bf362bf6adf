/*
 * Holds the decoded arguments of the "parent_reports" command and maps them to JSON keys of the
 * same names, with forget the only optional one.
 */
#pragma once
// The argument record of the parent reports.

#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::orchestration {

struct ParentReportsArgs {
  std::vector<std::string> children;
  std::vector<std::string> ack;
  // The command body turns an absent list into an empty one.
  std::optional<std::vector<std::string>> forget;
  friend bool operator==(const ParentReportsArgs&, const ParentReportsArgs&) = default;
};
NOLM_JSON_RECORD(ParentReportsArgs, "Args", field("children", &ParentReportsArgs::children),
                 field("ack", &ParentReportsArgs::ack), field("forget", &ParentReportsArgs::forget))

}  // namespace nolm::orchestration
