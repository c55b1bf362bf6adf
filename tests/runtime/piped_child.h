#pragma once
// Children with both pipes open, standing in for an agent in the transport
// and output-reader tests.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/child_process.h"

namespace nolm::runtime::testing {

inline Result<ChildProcess> spawn_piped(const asio::any_io_executor& executor,
                                        std::vector<std::string> argv, bool kill_on_drop = true) {
  Command command;
  command.argv = std::move(argv);
  command.env = Environment::current();
  command.std_in = Stdio::piped();
  command.std_out = Stdio::piped();
  command.kill_on_drop = kill_on_drop;
  return ChildProcess::spawn(executor, command);
}

// What is written into it comes back out, line for line.
inline Result<ChildProcess> spawn_cat(const asio::any_io_executor& executor,
                                      bool kill_on_drop = true) {
  return spawn_piped(executor, {"cat"}, kill_on_drop);
}

// Writes the file `output` as its output and keeps what it is sent in
// `received`; its output ends when the file does, whatever it is sent.
inline Result<ChildProcess> spawn_replay(const asio::any_io_executor& executor,
                                         const std::filesystem::path& output,
                                         const std::filesystem::path& received) {
  return spawn_piped(executor,
                     {"sh", "-c", "exec 3<&0; cat <&3 > \"$1\" & cat \"$2\"; exec >&-; wait", "sh",
                      received.native(), output.native()});
}

}  // namespace nolm::runtime::testing
