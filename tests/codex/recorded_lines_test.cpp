// Lines recorded from the real Codex 0.177.3 app server (a text turn, an
// approved command, an approved file change, a turn the fake refused with a
// 401, the model and skill lists) read as the output reader reads them.

#include <gtest/gtest.h>

#include <fstream>

#include "harness/codex/mapper.h"
#include "harness/codex/records.h"
#include "support/source_paths.h"

namespace nolm::codex {
namespace {

using nlohmann::json;

TEST(CodexRecordedLines, EveryLineReadsAndMapsWithoutFailure) {
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/codex/recorded/app_server.jsonl");
  CodexMapper mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  std::vector<std::string> unknown;
  std::vector<std::string> kinds;
  json auth_failed_turn;
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    auto message = json::parse(line);
    if (!message.contains("method")) {
      if (message["id"] == 3) {
        auto page = nolm::json::from_json<ModelList>(message["result"]);
        EXPECT_TRUE(page) << page.error().to_string();
      }
      continue;
    }
    const std::string method = message["method"];
    if (message.contains("id")) {
      auto request = nolm::json::from_json<ApprovalRequest>(message["params"]);
      EXPECT_TRUE(request) << method;
      continue;
    }
    auto parsed = parse_notification(method, message.value("params", json()));
    ASSERT_TRUE(parsed) << method << ": " << parsed.error();
    if (std::holds_alternative<note::Unknown>(*parsed)) unknown.push_back(method);
    for (auto& event : mapper.map_notification(std::move(*parsed))) {
      auto value = records::agent_event_to_value(event);
      kinds.push_back(value["payload"]["type"]);
      if (kinds.back() == "turn_completed" && value["payload"]["status"] == "error")
        auth_failed_turn = value["payload"];
    }
  }
  EXPECT_GT(lines, 50u);
  EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_completed"), 4);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "file_edits"), 1);
  // What the real program reports for a 401 from the model API: an HTTP
  // failure, not a sign-in failure.
  EXPECT_EQ(auth_failed_turn["stopReason"], "httpConnectionFailed");
  EXPECT_EQ(auth_failed_turn["authFailed"], false);
}

}  // namespace
}  // namespace nolm::codex
