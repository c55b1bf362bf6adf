#pragma once
// Helpers for the session log tests: a data directory per test, event lines
// built from a payload, logs written byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::store::testing {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// NOLM_HOME points at a fresh folder for the test.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : env_("NOLM_HOME", home_.path().c_str()) { forget_data_dir_for_tests(); }
  ~LogTest() override { forget_data_dir_for_tests(); }

  fs::path sessions() const { return home_ / "sessions"; }
  fs::path log_of(std::string_view id) const { return sessions() / (std::string(id) + ".jsonl"); }
  void write_log(std::string_view id, std::string_view bytes) {
    fs::create_directories(sessions());
    nolm::testing::write_file(log_of(id), bytes);
  }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(std::move(task));
  }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// One event line (without its line feed) as the writer puts it.
struct Line {
  std::string id;
  uint64_t seq = 0;
  std::string payload;
  std::string subagent = "null";
  std::string harness = "claude_code";
  std::string session = "s1";
  std::string ts = "2026-01-31T09:05:07.042Z";

  std::string text() const {
    return R"({"id":")" + id + R"(","sessionId":")" + session + R"(","harness":")" + harness +
           R"(","seq":)" + std::to_string(seq) + R"(,"ts":")" + ts +
           R"(","turnId":null,"subagent":)" + subagent + R"(,"payload":)" + payload + "}";
  }
};

// A main-thread line with seq 0, for reads that do not look at numbers.
inline std::string line(std::string id, std::string payload) {
  return Line{std::move(id), 0, std::move(payload)}.text();
}

inline std::string user_message(std::string_view text, std::string_view extra = "") {
  return R"({"type":"user_message","text":")" + std::string(text) + R"(","images":[])" +
         std::string(extra) + "}";
}
inline std::string assistant_text(std::string_view text) {
  return R"({"type":"assistant_text","block":null,"text":")" + std::string(text) + R"("})";
}

// Lines joined, each ended by a line feed.
inline std::string log_of_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline std::vector<std::string> ids_of(const std::vector<records::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// Bytes this process has read through read calls so far (all threads).
inline uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace nolm::store::testing
