/*
 * Reduces a permission's JSON input to a title, a short summary and sometimes the command. The
 * summary comes from the first source present: a path field, then the description, then one of
 * several other fields. Order within each key list matters, since the first usable key ends the
 * search.
 */
#include "panel/permission_summary.h"

namespace nolm::devaze {

namespace {

// A value counts only as a string that is not empty.
std::optional<std::string> counted(const json::Value& input, std::string_view key) {
  auto text = json_text_field(input, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::string_view> split_path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end to close the last part. Empty parts are dropped, so "/a//b" gives
  // "a" and "b". The views point into text, which must outlive them.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    if (i > start) parts.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

PermissionSummary summarize_permission_input(const Permission& permission) {
  const json::Value& input = permission.input;
  PermissionSummary out;
  out.title = permission.displayName ? *permission.displayName : permission.toolName;
  std::optional<std::string> path;
  for (auto key : {"file_path", "path", "notebook_path", "target_file", "target_directory"}) {
    if (auto value = counted(input, key)) {
      auto parts = split_path_parts(*value);
      // "/home/me/app.cpp" is cut to "me/app.cpp", while "/etc/hosts" has only two parts and stays
      // whole, leading slash included.
      if (parts.size() > 2) {
        path = std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
      } else {
        path = *value;
      }
      break;
    }
  }
  const auto command = counted(input, "command");
  if (path) {
    out.summary = path;
  } else if (permission.description) {
    out.summary = permission.description;
  } else {
    for (auto key : {"command", "pattern", "query", "url", "skill"}) {
      if (auto value = counted(input, key)) {
        out.summary = value;
        break;
      }
    }
  }
  // Left out when the summary already is the command, so it is not shown twice.
  if (command && !(out.summary && *out.summary == *command)) out.command = command;
  return out;
}

}  // namespace nolm::devaze
