// Paging back through a 200 MB log: recent turns, attachments and subagent
// runs each cover every event once, with no gap or repeat, and the newest
// page reads only a small tail of the file.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

#include "store/log_support.h"
#include "store/session_attachments.h"
#include "store/session_log_reader.h"
#include "store/subagent_runs.h"

namespace nolm::store {
namespace {

using testing::Line;

constexpr uint64_t kLogSize = 200ull << 20;
constexpr int kEventsPerTurn = 6;

struct BigLog {
  testing::TempDir home;
  uint64_t turns = 0;
  uint64_t events = 0;
  uint64_t size = 0;
};

// One turn: a message (with a picture every fifth turn), a subagent start, a
// tool call and its long result, a reply, and the end of the subagent started
// two turns before (so ends are met first and wait across pages).
void write_turn(std::string& out, uint64_t t, uint64_t& seq, const std::string& filler) {
  auto add = [&](std::string payload, std::string subagent = "null") {
    out += Line{"e" + std::to_string(seq), seq, std::move(payload), std::move(subagent)}.text();
    out += '\n';
    ++seq;
  };
  std::string n = std::to_string(t);
  std::string images = t % 5 == 0 ? R"({"path":"/tmp/shot.png","url":null,"mimeType":null})" : "";
  add(R"({"type":"user_message","text":"turn )" + n + R"(","images":[)" + images + "]}");
  add(R"({"type":"subagent_started","agentId":"task-)" + n +
          R"(","label":"Explore","description":null,"prompt":null})",
      R"({"id":"sa-)" + n + R"(","label":null})");
  add(R"({"type":"tool_call_started","callId":"c)" + n +
      R"(","name":"Bash","toolType":"shell","input":{"command":"make"},"rawInput":null,"title":null})");
  add(R"({"type":"tool_call_completed","callId":"c)" + n + R"(","result":{"text":")" + filler +
      R"(","structured":null,"exitCode":0,"durationMs":5}})");
  add(testing::assistant_text("built turn " + n));
  std::string ended = t >= 2 ? std::to_string(t - 2) : n;
  add(R"({"type":"subagent_completed","agentId":"task-)" + ended +
          R"(","status":"completed","summary":null,"usage":null})",
      R"({"id":"sa-)" + ended + R"(","label":null})");
}

class LogPaging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    big_ = new BigLog();
    fs::create_directories(big_->home / "sessions");
    std::ofstream out(big_->home / "sessions" / "big.jsonl", std::ios::binary);
    std::string filler(2000, 'x');
    std::string chunk;
    uint64_t seq = 0;
    while (big_->size < kLogSize) {
      chunk.clear();
      for (int i = 0; i < 256; ++i) write_turn(chunk, big_->turns++, seq, filler);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      big_->size += chunk.size();
    }
    big_->events = seq;
  }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }
  void SetUp() override { forget_data_dir_for_tests(); }
  void TearDown() override { forget_data_dir_for_tests(); }

  template <class T>
  static T run(asio::awaitable<T> task) {
    return runtime::block_on(std::move(task));
  }

  static BigLog* big_;
  testing::ScopedEnv env_{"NOLM_HOME", big_ ? big_->home.path().c_str() : ""};
};

BigLog* LogPaging::big_ = nullptr;

TEST_F(LogPaging, RecentTurnsCoverEveryEventOnceAndTheNewestPageReadsOneWindow) {
  uint64_t before_read = testing::bytes_read_by_process();
  auto newest = run(read_recent_turns("big", std::nullopt, 3));
  uint64_t newest_read = testing::bytes_read_by_process() - before_read;
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->events.size(), 3u * kEventsPerTurn);
  EXPECT_LE(newest_read, kTurnsWindow + 4096) << "of a " << big_->size << "-byte log";
  std::cout << "[ newest page ] read " << newest_read << " of " << big_->size << " bytes\n";

  // Pages of 40 turns from the end back to the start; sequence numbers must
  // run down without a gap or a repeat.
  uint64_t expected_next = big_->events;  // one past the newest page's last seq
  std::optional<uint64_t> before;
  size_t pages = 0;
  uint64_t total_read = testing::bytes_read_by_process();
  do {
    auto page = run(read_recent_turns("big", before, 40));
    ASSERT_TRUE(page) << page.error();
    ASSERT_FALSE(page->events.empty());
    ASSERT_EQ(page->events.back().seq + 1, expected_next) << "page " << pages;
    for (size_t i = 1; i < page->events.size(); ++i) {
      ASSERT_EQ(page->events[i].seq, page->events[i - 1].seq + 1);
    }
    expected_next = page->events.front().seq;
    before = page->older_before;
    ++pages;
  } while (before);
  total_read = testing::bytes_read_by_process() - total_read;
  EXPECT_EQ(expected_next, 0u);
  EXPECT_EQ(pages, (big_->turns + 39) / 40);
  EXPECT_LT(total_read, 2 * big_->size);  // each page about one window
}

TEST_F(LogPaging, AttachmentPagesListEveryPictureOnce) {
  std::set<uint64_t> seen;
  std::optional<uint64_t> before = UINT64_MAX;
  uint64_t newest_read = 0;
  while (before) {
    uint64_t read0 = testing::bytes_read_by_process();
    auto page = run(read_attachment_events("big", *before, 200));
    if (newest_read == 0) newest_read = testing::bytes_read_by_process() - read0;
    ASSERT_TRUE(page) << page.error();
    for (const auto& e : page->events) {
      ASSERT_TRUE(std::holds_alternative<records::UserMessage>(e.payload));
      ASSERT_TRUE(seen.insert(e.seq).second) << "twice: " << e.seq;
    }
    before = page->older_before;
  }
  EXPECT_EQ(seen.size(), (big_->turns + 4) / 5);
  // 200 pictures lie in the last 1000 turns; doubling windows read at most
  // twice that tail.
  uint64_t tail = 1000 * (big_->size / big_->turns);
  EXPECT_LE(newest_read, 2 * tail + kTurnsWindow);
}

TEST_F(LogPaging, SubagentPagesListEveryRunOnceWithItsEnd) {
  std::set<std::string> seen;
  std::optional<SubagentCursor> cursor;
  size_t finished = 0;
  do {
    auto page = run(list_subagent_runs("big", {}, cursor, 500, std::nullopt));
    ASSERT_TRUE(page) << page.error();
    for (const auto& r : page->runs) {
      ASSERT_TRUE(seen.insert(r.id).second) << "twice: " << r.id;
      uint64_t t = std::stoull(r.id.substr(3));
      // Turn t's subagent ends in turn t + 2, except in the last two turns.
      if (t + 2 < big_->turns) {
        ASSERT_TRUE(r.ended_at) << r.id;
        ++finished;
      } else {
        ASSERT_FALSE(r.ended_at) << r.id;
      }
    }
    cursor = page->next;
  } while (cursor);
  EXPECT_EQ(seen.size(), big_->turns);
  EXPECT_EQ(finished, big_->turns - 2);
}

}  // namespace
}  // namespace nolm::store
