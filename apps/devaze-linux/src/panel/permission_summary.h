#pragma once
// A permission request in at most three lines: the tool's title, a short
// summary of what it touches and its command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/records.h"

namespace nolm::devaze {

struct PermissionSummary {
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> command;
  friend bool operator==(const PermissionSummary&, const PermissionSummary&) = default;
};

PermissionSummary summarize_permission_input(const Permission& permission);

// The non-empty parts between "/" and "\", in order.
std::vector<std::string_view> split_path_parts(std::string_view text);

}  // namespace nolm::devaze
