// Appending to a session log, the repair of a torn last line, the number of
// the next event, and the line rule every reader shares.

#include "store/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <latch>
#include <thread>

#include "base/unicode.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "store/log_support.h"
#include "store/secret_masking.h"
#include "store/session_log_line.h"
#include "store/session_log_reader.h"

namespace nolm::store {
namespace {

using records::AgentEvent;
using testing::Line;
using testing::LogTest;
using testing::read_file;

AgentEvent event_in(std::string session, uint64_t seq, std::string text = "hi") {
  records::AssistantText payload{std::nullopt, std::move(text)};
  return records::new_agent_event(std::move(session), records::HarnessKind::Kind::Codex, seq,
                                  std::nullopt, std::nullopt, payload);
}

std::string line_of(const AgentEvent& e) { return records::write_agent_event(e) + "\n"; }

class SessionLog : public LogTest {
 protected:
  Result<> append(AgentEvent e) { return run(append_session_event(std::move(e))); }
  Result<uint64_t> next(std::string id) { return run(next_event_seq(std::move(id))); }
};

TEST_F(SessionLog, FirstAppendCreatesFolderAndPrivateFile) {
  ASSERT_FALSE(fs::exists(sessions()));
  AgentEvent e = event_in("s1", 0);
  ASSERT_TRUE(append(e));
  EXPECT_EQ(read_file(log_of("s1")), line_of(e));
  struct stat st {};
  ASSERT_EQ(::stat(log_of("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionLog, AppendStartsEveryEventOnItsOwnLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},  // empty file: no leading line feed
      {"{\"id\":\"a\"}\n", "{\"id\":\"a\"}\n"},
      {"{\"id\":\"a\",\"ses", "{\"id\":\"a\",\"ses\n"},  // torn: terminated, not removed
  };
  int n = 0;
  for (auto [before, kept] : cases) {
    std::string id = "s" + std::to_string(n++);
    write_log(id, before);
    AgentEvent e = event_in(id, 1);
    ASSERT_TRUE(append(e));
    EXPECT_EQ(read_file(log_of(id)), kept + line_of(e)) << before;
  }
}

TEST_F(SessionLog, TornLastLineIsRepairedByTheNextAppendAndNumbersStayRight) {
  std::string log;
  for (uint64_t s = 0; s < 3; ++s) log += line_of(event_in("s1", s));
  std::string crashed = line_of(event_in("s1", 3, "cut short"));
  log += crashed.substr(0, crashed.size() / 2);  // the program stopped mid-write
  write_log("s1", log);
  EXPECT_EQ(next("s1"), 3u);
  ASSERT_TRUE(append(event_in("s1", 3)));
  EXPECT_EQ(next("s1"), 4u);
  ASSERT_TRUE(append(event_in("s1", 4)));
  EXPECT_EQ(next("s1"), 5u);
  ::testing::internal::CaptureStderr();
  auto events = run(read_session_events("s1"));
  std::string note = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(events);
  std::vector<uint64_t> seqs;
  for (const auto& e : *events) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(note, "[session log] s1: skipped 1 unreadable line(s)\n");
}

TEST_F(SessionLog, NextSeqIsOneMoreThanTheLargestReadableNumber) {
  auto seq_line = [](uint64_t s) {
    return Line{"e" + std::to_string(s), s, "{\"type\":\"x\"}"}.text();
  };
  std::string big_line = Line{"big", 41, testing::assistant_text(std::string(3 << 20, 'x'))}.text();
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},
      {seq_line(0) + "\n" + seq_line(1) + "\n" + seq_line(2) + "\n", 3},
      {seq_line(5) + "\n" + seq_line(9) + "\n" + seq_line(7) + "\n", 10},  // largest, not last
      {"not json\n{\"seq\":\n\n", 0},
      {"{\"seq\":\"4\"}\n{\"seq\":-1}\n{\"seq\":1.5}\n{\"seq\":1e2}\n", 0},
      {"{\"seq\":3,\"seq\":4}\n", 0},                             // a repeated key fails the line
      {"{\"id\":\"x\",\"seq\":8,\"pay" + seq_line(6) + "\n", 7},  // stump, then an event
      {seq_line(2) + "\n" + seq_line(4), 5},                      // no final line feed
      {seq_line(2) + "\r\n", 3},
      {"[12]\n", 13},  // the array form of the number alone
      {"{\"other\":{\"deep\":[1,2,{\"seq\":99}]},\"seq\":18446744073709551614}\n",
       18446744073709551615u},
      {"{\"text\":\"\xff\xfe\",\"seq\":6}\n", 7},  // ill-formed bytes are replaced, not fatal
      {big_line + "\n" + seq_line(1) + "\n", 42},  // a line longer than the buffer
  };
  int n = 0;
  for (const auto& [log, want] : cases) {
    std::string id = "n" + std::to_string(n++);
    write_log(id, log);
    auto got = next(id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << log.substr(0, 120);
  }
  EXPECT_EQ(next("missing"), 0u);
}

TEST_F(SessionLog, SecretsAreMaskedBeforeTheLineIsWritten) {
  store::forget_secret_values_for_tests();
  store::remember_secret_value("tok-3f9a81");
  ASSERT_TRUE(append(event_in("s1", 0, "the token is tok-3f9a81")));
  store::forget_secret_values_for_tests();
  std::string text = read_file(log_of("s1"));
  EXPECT_EQ(text.find("tok-3f9a81"), std::string::npos);
  EXPECT_NE(text.find("the token is " + std::string(store::kSecretMask)), std::string::npos);
}

TEST_F(SessionLog, AnEventWithBytesThatAreNotUtf8IsStoredReadable) {
  ASSERT_TRUE(append(event_in("s1", 0, "before")));
  ASSERT_TRUE(append(event_in("s1", 1, "out\xff\xfeput \xe2\x82")));
  ASSERT_TRUE(append(event_in("s1", 2, "after")));
  EXPECT_TRUE(is_valid_utf8(read_file(log_of("s1"))));
  auto events = run(read_session_events("s1"));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 3u);
  const auto& text = std::get<records::AssistantText>((*events)[1].payload).text;
  EXPECT_EQ(text, "out\xef\xbf\xbd\xef\xbf\xbdput \xef\xbf\xbd");
  EXPECT_EQ(next("s1"), 3u);
}

TEST_F(SessionLog, SessionIdsThatWouldLeaveTheFolderAreRefused) {
  for (const char* id : {"", ".", "..", "../escape", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(append(event_in(id, 0))) << id;
    EXPECT_FALSE(next(id)) << id;
    EXPECT_FALSE(run(read_session_events(id))) << id;
  }
  EXPECT_FALSE(fs::exists(sessions().parent_path() / "escape.jsonl"));
}

TEST_F(SessionLog, FileFailuresAreNamedWithTheirCause) {
  fs::create_directories(sessions() / "dir.jsonl");  // a folder where a log should be
  EXPECT_EQ(
      next("dir"),
      std::unexpected(std::string("could not read session file: Is a directory (os error 21)")));
  EXPECT_EQ(run(read_session_events("dir")).error(),
            "could not open session file: Is a directory (os error 21)");
  nolm::testing::write_file(sessions() / "plain", "");
  EXPECT_EQ(
      append_log_line(sessions() / "plain", sessions() / "plain" / "x.jsonl", "{}\n"),
      std::unexpected(std::string("failed to open session file: Not a directory (os error 20)")));
}

// The ordering the session engine gives: one lock held from taking the
// number to the end of the append, so numbers and lines agree.
TEST_F(SessionLog, AppendsUnderTheCallersLockKeepNumbersAndLinesInOrder) {
  constexpr int kTasks = 64;
  runtime::AsyncMutex log_lock;
  std::latch done(kTasks);
  std::atomic<int> failures{0};
  auto record = [&]() -> asio::awaitable<void> {
    auto guard = co_await log_lock.lock();
    auto seq = co_await next_event_seq("s1");
    if (!seq) {
      ++failures;
    } else {
      AgentEvent e = event_in("s1", *seq);
      if (!co_await append_session_event(std::move(e))) ++failures;
    }
    guard.unlock();
    done.count_down();
  };
  for (int i = 0; i < kTasks; ++i) runtime::Runtime::global().spawn(record());
  done.wait();
  EXPECT_EQ(failures.load(), 0);
  auto events = run(read_session_events("s1"));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), static_cast<size_t>(kTasks));
  for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].seq, i);
}

// A log on a file system that stalls (here a FIFO that only the test drains,
// fed more than a pipe holds) holds back its append, never a runtime thread:
// with one thread, the test's own reading runs while the append waits.
TEST_F(SessionLog, AnAppendThatWaitsOnItsFileHoldsNoRuntimeThread) {
  using namespace std::chrono_literals;
  fs::create_directories(sessions());
  ASSERT_EQ(::mkfifo(log_of("s1").c_str(), 0600), 0);
  const AgentEvent event = event_in("s1", 0, std::string(256 * 1024, 'x'));
  const std::string expected = line_of(event);
  // Reads what is there; answers whether the reader should stop.
  auto drain_some = [&](int fd, std::string& got) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= expected.size();
  };
  // With the write on the runtime's only thread the test's reader never
  // runs: this one unblocks it after its deadline, so the test fails.
  std::atomic<bool> finished{false};
  std::atomic<bool> rescued{false};
  std::thread rescue([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!finished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (finished) return;
    rescued = true;
    int fd = ::open(log_of("s1").c_str(), O_RDONLY | O_NONBLOCK);
    std::string sink;
    while (!finished && !drain_some(fd, sink)) std::this_thread::sleep_for(1ms);
    ::close(fd);
  });
  runtime::Runtime one({.threads = 1});
  std::string got;
  Result<> appended = std::unexpected(std::string("not run"));
  one.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::atomic<bool> done{false};
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          appended = co_await append_session_event(event);
          done = true;
        },
        asio::detached);
    int fd = ::open(log_of("s1").c_str(), O_RDONLY | O_NONBLOCK);
    while (!rescued && !drain_some(fd, got)) co_await runtime::sleep_for(1ms);
    ::close(fd);
    while (!done) co_await runtime::sleep_for(1ms);
  }());
  finished = true;
  rescue.join();
  EXPECT_FALSE(rescued) << "the append held the runtime's thread";
  EXPECT_TRUE(appended) << appended.error();
  if (!rescued) {
    EXPECT_EQ(got, expected);
  }
}

TEST(LogLineRule, ReadsTheWholeLineOrTheFirstEventStartThatReads) {
  auto id_of = [](std::string_view line) -> std::string {
    auto r = read_log_line(line, [](std::string_view t) { return records::read_agent_event(t); });
    return r ? r->id : "none";
  };
  std::string a = Line{"a", 0, testing::assistant_text("x")}.text();
  std::string b = Line{"b", 1, testing::assistant_text("y")}.text();
  EXPECT_EQ(id_of(a), "a");
  EXPECT_EQ(id_of(a.substr(0, 30) + b), "b");
  EXPECT_EQ(id_of(a.substr(0, 30) + "{\"id\":\"broken" + b), "b");  // first start fails
  EXPECT_EQ(id_of(a.substr(0, 30)), "none");
  EXPECT_EQ(id_of("x{\"id\":\""), "none");  // a start with nothing after it
}

}  // namespace
}  // namespace nolm::store
