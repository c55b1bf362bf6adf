// bench-deps: nolm_store nolm_records
// Session logs: the latency of one append (median and p99), and of the same
// append through the blocking pool, beside a bare write(2) of the same line,
// and the newest page of a 1 GB log beside reading the whole file once. The
// log is made in a temporary folder at start and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/agent_event.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "store/agent_event_lines.h"
#include "store/data_dir.h"
#include "store/log_file.h"
#include "store/secret_masking.h"
#include "store/session_log.h"
#include "store/session_log_reader.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolm::records::AgentEvent;
using nolm::runtime::block_on;

// A lower bound of 1,073,741,824 bytes: the writer in main stops after the first chunk that
// reaches it, so the file ends up slightly larger.
constexpr uint64_t kBigLog = 1ull << 30;
constexpr int kAppends = 5000;

// A mix like a real session's: short replies and long tool results.
AgentEvent make_event(const std::string& session, uint64_t seq) {
  nolm::records::AgentEventPayload payload;
  // Sequence numbers 3, 7, 11 and so on become tool results of 2,000 characters; the other three
  // in four are replies of 189. Every series that starts at 0 therefore appends the same mix of
  // sizes.
  if (seq % 4 == 3) {
    nolm::records::ToolCallCompleted done;
    done.call_id = "toolu_" + std::to_string(seq);
    done.result.text = std::string(2000, 'o');
    payload = std::move(done);
  } else {
    payload = nolm::records::AssistantText{std::nullopt,
                                           "Reading the upload code now. " + std::string(160, 'w')};
  }
  return nolm::records::new_agent_event(session, nolm::records::HarnessKind::Kind::ClaudeCode, seq,
                                        "turn-1", std::nullopt, std::move(payload));
}

// One turn of the 1 GB log: a message, a tool call with a long result, a reply.
void append_turn(std::string& out, uint64_t& seq) {
  // Pastes the payload in as raw JSON, so it must already be valid and free of line breaks, or one
  // event would no longer be one line. The number goes into both the id and seq and moves on
  // afterwards: a turn entered with seq 8 writes 8 to 11 and leaves 12 for the next turn.
  auto line = [&](std::string payload) {
    out += R"({"id":"0193f1c2-7a10-7cc4-8a2b-)" + std::to_string(100000000000 + seq) +
           R"(","sessionId":"big","harness":"claude_code","seq":)" + std::to_string(seq) +
           R"(,"ts":"2026-12-19T06:30:12.345Z","turnId":"t","subagent":null,"payload":)" + payload +
           "}\n";
    ++seq;
  };
  line(R"({"type":"user_message","text":"next step please","images":[]})");
  line(
      R"({"type":"tool_call_started","callId":"c","name":"Bash","toolType":"shell","input":{"command":"make"},"rawInput":null,"title":null})");
  line(R"({"type":"tool_call_completed","callId":"c","result":{"text":")" + std::string(3000, 'x') +
       R"(","structured":null,"exitCode":0,"durationMs":5}})");
  line(R"({"type":"assistant_text","block":null,"text":"Built and tested."})");
}

// rchar counts the bytes that the whole process, all threads included, has got from read calls,
// even when the page cache served them. The difference between two calls also holds the few bytes
// the first one read from this proc file. Gives 0 when the file can't be opened or has no such
// key.
uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. v must not be empty. With 5,000
// samples, 0.5 picks index 2500 and 0.99 index 4950; the min keeps p = 1 on the last sample
// instead of one past it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal or a
    // temporary's c_str().
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // The error_code form reports a failed removal in ec; a filesystem exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Making the event and the trip through block_on are both inside the measured loop, so this figure
// covers more than the append alone. The latency series in main build their events before starting
// the clock.
void BM_AppendSessionEvent(benchmark::State& state) {
  uint64_t seq = 0;
  for (auto _ : state) {
    auto done = block_on(nolm::store::append_session_event(make_event("gbench", seq++)));
    if (!done) state.SkipWithError(done.error().text.c_str());
  }
}
// A fixed count keeps the library from choosing its own number of iterations, and so the log's
// length stays the same from run to run.
BENCHMARK(BM_AppendSessionEvent)->Iterations(2000);

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Must come before the first store call, because NOLM_HOME is pointed at it and the session logs
  // land under its "sessions" folder. As a local of main it is removed on each return path, the
  // failing ones too.
  Folder folder;
  ::setenv("NOLM_HOME", folder.path.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Append latency, each call timed alone: from a task on the runtime (as
  // the engine appends), the same line through the blocking pool as appends
  // went before, and from outside the runtime through block_on; beside a
  // bare O_APPEND write of the same line from this thread.
  std::vector<double> append_us, pool_us, outside_us, write_us;
  // Shared by the three append series: the first failure stops the current loop and skips the
  // later ones, and main returns before percentile can see an empty or partial series.
  bool failed = false;
  // The coroutine reaches folder, failed and the sample vectors through the lambda's reference
  // captures, so the lambda and those locals must outlive it. They do because block_on(timed())
  // waits for the end.
  auto timed = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kAppends && !failed; ++i) {
      AgentEvent e = make_event("latency", static_cast<uint64_t>(i));
      auto start = Clock::now();
      auto done = co_await nolm::store::append_session_event(std::move(e));
      append_us.push_back(ms_since(start) * 1000);
      if (!done) {
        std::fprintf(stderr, "append failed: %s\n", done.error().text.c_str());
        failed = true;
      }
    }
    fs::path sessions = folder.path / "sessions";
    fs::path log = sessions / "pool.jsonl";
    for (int i = 0; i < kAppends && !failed; ++i) {
      AgentEvent e = make_event("pool", static_cast<uint64_t>(i));
      auto start = Clock::now();
      // Masking changes the event in place, so it has to come before the line is made from it.
      // Both steps sit inside the clock, as they are part of the cost of an append and not only of
      // the write.
      nolm::store::mask_known_secrets(e);
      std::string line = nolm::store::agent_event_line(e);
      // Holds references to sessions, log and line while another thread runs it; the co_await
      // below keeps this frame's locals alive until the job has finished.
      auto job = [&] { return nolm::store::append_log_line(sessions, log, line); };
      auto done = co_await nolm::runtime::spawn_blocking(job);
      pool_us.push_back(ms_since(start) * 1000);
      // Two results are nested here: the outer one for the pool job, the inner one for the append
      // itself. The outer must be tested first, since *done is only valid when it holds a value.
      failed = !done || !*done;
    }
  };
  block_on(timed());
  for (int i = 0; i < kAppends && !failed; ++i) {
    AgentEvent e = make_event("outside", static_cast<uint64_t>(i));
    auto start = Clock::now();
    auto done = block_on(nolm::store::append_session_event(std::move(e)));
    outside_us.push_back(ms_since(start) * 1000);
    failed = !done;
  }
  if (failed) return 1;
  fs::path bare = folder.path / "bare.jsonl";
  for (int i = 0; i < kAppends; ++i) {
    std::string line =
        nolm::records::write_agent_event(make_event("bare", static_cast<uint64_t>(i))) + "\n";
    // Formatting the line stays outside the clock, but open and close are inside it for every
    // line. O_APPEND puts each write at the file's end, so reopening doesn't overwrite earlier
    // lines.
    auto start = Clock::now();
    int fd = ::open(bare.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // A short write counts as a failure too, as it would have timed less than a whole line.
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    write_us.push_back(ms_since(start) * 1000);
    if (!ok) return 1;
  }
  std::printf("append_session_event: median %.1f us, p99 %.1f us (%d appends, from a task)\n",
              percentile(append_us, 0.5), percentile(append_us, 0.99), kAppends);
  std::printf(
      "  through the pool:   median %.1f us, p99 %.1f us (the same work on the blocking pool)\n",
      percentile(pool_us, 0.5), percentile(pool_us, 0.99));
  std::printf("  through block_on:   median %.1f us, p99 %.1f us (from outside the runtime)\n",
              percentile(outside_us, 0.5), percentile(outside_us, 0.99));
  std::printf("open+write+close:     median %.1f us, p99 %.1f us (same lines, caller's thread)\n",
              percentile(write_us, 0.5), percentile(write_us, 0.99));
  std::printf("append is %.1fx a bare write at the median (goal 3x), %.1fx at p99 (goal 10x)\n",
              percentile(append_us, 0.5) / percentile(write_us, 0.5),
              percentile(append_us, 0.99) / percentile(write_us, 0.99));

  // The 1 GB log, written directly.
  fs::path sessions = folder.path / "sessions";
  // The appends above may have made this folder already; create_directories accepts that.
  fs::create_directories(sessions);
  fs::path big = sessions / "big.jsonl";
  {
    // The enclosing block closes the stream, which flushes its buffer, before file_size and the
    // readers look at the file.
    std::ofstream out(big, std::ios::binary);
    std::string chunk;
    uint64_t seq = 0, size = 0;
    while (size < kBigLog) {
      chunk.clear();
      // seq runs on across chunks, so ids and sequence numbers don't repeat within the log. A
      // chunk of 1,000 turns is about 4 MB.
      for (int i = 0; i < 1000; ++i) append_turn(chunk, seq);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      size += chunk.size();
    }
  }
  uint64_t big_size = fs::file_size(big);

  // The whole file once, as bytes (warm cache, like the page reads after it).
  auto whole_start = Clock::now();
  uint64_t whole_bytes = 0;
  {
    auto file = nolm::store::LogFile::open_read(big);
    if (!file) return 1;
    std::vector<char> buf(1 << 20);
    while (true) {
      auto n = file->read_some(buf.data(), buf.size());
      if (!n || *n == 0) break;
      whole_bytes += *n;
    }
  }
  double whole_ms = ms_since(whole_start);

  std::vector<double> page_ms;
  uint64_t page_read = 0;
  size_t page_events = 0;
  for (int i = 0; i < 20; ++i) {
    // Taken before the clock starts, so reading the proc file adds nothing to the page's time.
    uint64_t read0 = bytes_read_by_process();
    auto start = Clock::now();
    auto page = block_on(nolm::store::read_recent_turns("big", std::nullopt, 3));
    page_ms.push_back(ms_since(start));
    // Overwritten each round, like page_events: the table shows the last round's bytes and events
    // beside the median time of all 20.
    page_read = bytes_read_by_process() - read0;
    if (!page) {
      std::fprintf(stderr, "page failed: %s\n", page.error().c_str());
      return 1;
    }
    page_events = page->events.size();
  }
  std::printf("1 GB log (%.2f GB, %llu bytes read in full in %.1f ms)\n",
              static_cast<double>(big_size) / 1e9, static_cast<unsigned long long>(whole_bytes),
              whole_ms);
  std::printf("newest page of 3 turns: median %.3f ms, %zu events, %llu bytes read\n",
              percentile(page_ms, 0.5), page_events, static_cast<unsigned long long>(page_read));
  std::printf("the newest page takes %.5f of the time of one whole read\n",
              percentile(page_ms, 0.5) / whole_ms);
  return 0;
}
