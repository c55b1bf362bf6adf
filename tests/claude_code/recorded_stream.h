#pragma once
// The lines recorded from the real Claude Code (2.1.328) in stream-json mode
// against a fake model API, kept in tests/claude_code/recorded/.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/claude_code/mapper.h"
#include "harness/claude_code/records.h"
#include "support/source_paths.h"

namespace nolm::claude_code::testing {

inline std::vector<std::string> recorded_lines(const std::string& name) {
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/claude_code/recorded/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// Every line read and mapped by one mapping state, as one process's output
// task does; a line that fails to read or map fails the test.
inline std::vector<records::AgentEvent> map_recorded(const std::string& name) {
  ClaudeMapState state(std::make_shared<std::atomic<uint64_t>>(0),
                       std::make_shared<PendingPermissions>());
  std::vector<records::AgentEvent> events;
  for (const auto& line : recorded_lines(name)) {
    auto event = read_claude_event(line);
    if (!event) {
      ADD_FAILURE() << name << ": " << line.substr(0, 300) << "\n  " << event.error();
      continue;
    }
    auto mapped = map_claude_event(state, std::move(*event));
    if (!mapped) {
      ADD_FAILURE() << name << ": " << line.substr(0, 300) << "\n  " << mapped.error();
      continue;
    }
    if (*mapped) events.push_back(std::move(**mapped));
  }
  return events;
}

}  // namespace nolm::claude_code::testing
