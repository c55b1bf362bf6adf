#pragma once
// How a found program is started, and the PATH its child process gets. On
// Linux a found program is its own executable file, so there is no shim to
// unwrap: the command runs the file itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/child_process.h"

namespace nolm::harness {

namespace fs = std::filesystem;

// Runs `program` with no arguments yet, this process's environment and the
// default streams; not killed when abandoned until the caller says so.
runtime::Command tool_command(const fs::path& program);

// How every found agent program is started: tool_command with the child
// PATH for it, standard input empty, killed when its wait is given up.
runtime::Command agent_command(const fs::path& program);

// The folders of the programs already found: the Claude Code, Codex, pi, fx
// and Grok files (valid, absolute entries), gh, then the node folder.
std::vector<fs::path> resolved_tool_dirs();

// The PATH for a child running `program`: the process PATH, then the
// program's own folder (when it is an absolute path), the resolved tool
// folders and the known tool folders, each not already there, ":"-joined.
std::string set_child_path(const fs::path& program);

// The `nolm` client an agent calls back with: the one beside this program,
// else the first on PATH; none when neither is there.
std::optional<fs::path> nolm_client_path();

// Every command that runs grok: no self-update, and the PATH for it.
void grok_command_env(runtime::Command& command, const fs::path& grok_program);

}  // namespace nolm::harness
