#pragma once
// The machines this one reaches: add (reading a ws:// machine's token from a
// file or standard input), list, remove, rename, connect and disconnect.
// Always the app on this machine.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

struct MachineAdd {
  std::optional<std::filesystem::path> token_file;
  std::string name;
  std::vector<std::string> address;  // the words, joined with spaces
};

Result<void> run_machine_add(const MachineAdd& args);
Result<void> run_machine_ls(bool json);
Result<void> run_machine_rm(const std::string& name);
Result<void> run_machine_rename(const std::string& name, const std::string& new_name);
Result<void> run_machine_connect(const std::string& name, bool on);

// One line from the descriptor, its line feed kept; at a terminal it is
// read with echo off, and echo comes back afterwards, also when the read is
// ended by a signal.
Result<std::string> read_secret_line(int fd);

// The `machine` group and its commands, in help order.
void declare_machines(Commands& commands);

}  // namespace nolm::cli
