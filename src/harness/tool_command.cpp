/*
 * Prepares commands for programs that were already found and builds the PATH their children get.
 * agent_command layers its settings over tool_command, and set_child_path gathers folders from
 * resolved_tool_dirs before augmented_path merges them. That PATH is only returned as text;
 * agent_command and grok_command_env put it in a command's environment.
 */
#include "harness/tool_command.h"

#include <unistd.h>

#include <cstdlib>

#include "harness/binpath.h"
#include "platform/child_path.h"

namespace nolm::harness {

runtime::Command tool_command(const fs::path& program) {
  runtime::Command command;
  command.argv = {program.native()};
  command.env = runtime::Environment::current();
  command.kill_on_drop = false;
  return command;
}

runtime::Command agent_command(const fs::path& program) {
  runtime::Command command = tool_command(program);
  command.env.set("PATH", set_child_path(program));
  // With null input an agent that reads standard input meets its end at once instead of waiting.
  command.std_in = runtime::Stdio::null();
  command.kill_on_drop = true;
  return command;
}

std::vector<fs::path> resolved_tool_dirs() {
  std::vector<fs::path> folders;
  for (auto kind : {HarnessKind::Kind::ClaudeCode, HarnessKind::Kind::Codex, HarnessKind::Kind::Pi,
                    HarnessKind::Kind::Fx, HarnessKind::Kind::Grok}) {
    auto path = agent_path_cache(kind)->valid_path();
    // A bare name has an empty parent path, and an empty PATH entry would mean the current folder.
    if (path && path->is_absolute()) folders.push_back(path->parent_path());
  }
  if (auto gh = cached_gh(); gh && gh->is_absolute()) folders.push_back(gh->parent_path());
  if (auto node = node_dir()) folders.push_back(*node);
  return folders;
}

std::string set_child_path(const fs::path& program) {
  std::vector<fs::path> folders;
  if (program.is_absolute() && program.has_parent_path()) folders.push_back(program.parent_path());
  for (auto& folder : resolved_tool_dirs()) folders.push_back(std::move(folder));
  return platform::augmented_path(folders);
}

std::optional<fs::path> nolm_client_path() {
  auto runnable = [](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
  };
  std::error_code ec;
  // The link names the running executable; when it can't be read, the search goes on along PATH.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && runnable(self.parent_path() / "nolm")) return self.parent_path() / "nolm";
  const char* path = std::getenv("PATH");
  for (const auto& folder : platform::split_path_list(path ? path : "")) {
    fs::path file = fs::path(folder) / "nolm";
    // Relative and empty entries are skipped, since what they name depends on the current folder.
    if (fs::path(folder).is_absolute() && runnable(file)) return file;
  }
  return std::nullopt;
}

void grok_command_env(runtime::Command& command, const fs::path& grok_program) {
  command.env.set("GROK_DISABLE_AUTOUPDATER", "1");
  command.env.set("PATH", set_child_path(grok_program));
}

}  // namespace nolm::harness
