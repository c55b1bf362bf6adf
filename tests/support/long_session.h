#pragma once
// A long session's events for the size tests and benchmarks of the reduced
// forms: turns of a user message, a tool call with a large input and result,
// and an answer of text that compresses poorly.

#include <cstdint>
#include <string>
#include <vector>

#include "records/agent_event.h"

namespace nolm::testing {

inline std::vector<records::AgentEvent> long_session(int turns, std::size_t bytes_per_turn) {
  std::vector<records::AgentEvent> events;
  std::uint64_t x = 88172645463325252u, seq = 0;
  auto noise = [&x](std::size_t n) {
    std::string text;
    text.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += "0123456789abcdef"[x & 15];
    }
    return text;
  };
  auto event = [&](const std::string& payload) {
    std::string line = R"({"id":"e)" + std::to_string(seq) +
                       R"(","sessionId":"s","harness":"claude_code","seq":)" + std::to_string(seq) +
                       R"(,"ts":"2026-01-01T00:00:00.000Z","payload":)" + payload + "}";
    ++seq;
    events.push_back(records::read_agent_event(line).value());
  };
  const std::size_t big = bytes_per_turn / 3;
  for (int t = 0; t < turns; ++t) {
    std::string call = "c" + std::to_string(t);
    event(R"({"type":"user_message","text":"turn )" + std::to_string(t) + R"("})");
    event(R"({"type":"tool_call_started","callId":")" + call +
          R"(","name":"Write","toolType":"other","input":{"file_path":"/w/f.txt","content":")" +
          noise(big) + R"("},"rawInput":null,"title":null})");
    event(R"({"type":"tool_call_completed","callId":")" + call + R"(","result":{"text":")" +
          noise(big) + R"(","structured":null,"exitCode":0,"durationMs":1,"images":[]}})");
    event(R"({"type":"assistant_text","text":")" + noise(bytes_per_turn - 2 * big) + R"("})");
  }
  return events;
}

}  // namespace nolm::testing
