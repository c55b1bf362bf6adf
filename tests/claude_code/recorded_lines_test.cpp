// Lines recorded from the real Claude Code (2.1.328) driven in stream-json
// mode against a fake model API: every one reads, and the stream maps with
// no failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/claude_code/mapper.h"
#include "harness/claude_code/records.h"

namespace nolm::claude_code {
namespace {

std::vector<std::string> recorded(const char* name) {
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/claude_code/recorded/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ClaudeCodeRecordedLines, ReadAndMapWithoutFailure) {
  for (const char* name : {"session.jsonl", "rate_limited.jsonl"}) {
    auto lines = recorded(name);
    ASSERT_FALSE(lines.empty()) << name;
    ClaudeMapState state(std::make_shared<std::atomic<uint64_t>>(0),
                         std::make_shared<PendingPermissions>());
    for (const auto& line : lines) {
      auto event = read_claude_event(line);
      ASSERT_TRUE(event.has_value())
          << name << ": " << line.substr(0, 300) << "\n  " << event.error();
      auto mapped = map_claude_event(state, std::move(*event));
      EXPECT_TRUE(mapped.has_value())
          << name << ": " << line.substr(0, 300) << "\n  " << mapped.error();
    }
  }
}

// The permission updates the real program offers, written back, are the very
// bytes it sent, and read back the same.
TEST(ClaudeCodeRecordedLines, PermissionSuggestionsWriteBackAsSent) {
  size_t seen = 0;
  for (const auto& line : recorded("session.jsonl")) {
    auto event = read_claude_event(line);
    ASSERT_TRUE(event.has_value());
    const auto* request = std::get_if<line::ControlRequestLine>(&*event);
    if (!request) continue;
    const auto* permission = std::get_if<PermissionRequest>(&request->request);
    if (!permission) continue;
    const auto sent = nlohmann::json::parse(line)["request"].value("permission_suggestions",
                                                                   nlohmann::json::array());
    ASSERT_EQ(sent.size(), permission->permission_suggestions.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::string written = permission_update_text(permission->permission_suggestions[i]);
      EXPECT_NE(line.find(written), std::string::npos) << written;
      EXPECT_EQ(nlohmann::json::parse(written), sent[i]);
      auto back = json::from_str<PermissionUpdate>(written);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, permission->permission_suggestions[i]);
      ++seen;
    }
  }
  EXPECT_GE(seen, 4u);
}

}  // namespace
}  // namespace nolm::claude_code
