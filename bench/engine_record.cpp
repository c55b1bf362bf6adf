// bench-deps: nolm_engine nolm_push
// Recording an agent's output: 100,000 lines of a stream recorded from the
// real Claude Code (the recording repeated) are read and mapped by the Claude
// Code harness and go through numbering, secret masking, the append to the
// session log and the event sink. Google Benchmark times batches of them
// beside plain appends; then the whole stream prints lines and events per
// second and the p50/p99 latency from line read until the reader may read
// the next one, for recording alone, for the whole agent-event handler (turn
// state, and at each turn end the folder snapshot of a small git repository
// and the follow-ups, which with what comes after the turn end are handled
// beside the reader), and for appending the same lines to a file with no
// processing; and for the whole handler how long after the last line the
// last event was handled, and the events per second until then. The
// recording is run once more handing every recorded event to the phone-push
// hook (with a phone registered, so the pushes that qualify go on to their
// delivery in the background), beside the same run with a hook that does
// nothing. Runs in a temporary data directory removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/agent_events.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/process.h"
#include "push/push_event.h"
#include "runtime/runtime.h"
#include "scratch_home.h"
#include "store/secret_masking.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kLines = 100000;

std::vector<std::string> recorded_stream() {
  // The recording sits in the source tree, beside the tests that use it.
  const std::string here = __FILE__;
  const std::string root = here.substr(0, here.rfind("/bench/"));
  std::ifstream in(root + "/tests/claude_code/recorded/session.jsonl");
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) recorded.push_back(line);
  }
  if (recorded.empty()) {
    std::fprintf(stderr, "no recorded lines\n");
    std::exit(1);
  }
  std::vector<std::string> lines;
  lines.reserve(kLines);
  while (lines.size() < kLines) lines.push_back(recorded[lines.size() % recorded.size()]);
  return lines;
}

// What the output reader keeps between lines: the mapping's state, with
// numbers of its own that the recording replaces.
struct Reader {
  nolm::claude_code::ClaudeMapState state{
      std::make_shared<std::atomic<uint64_t>>(0),
      std::make_shared<nolm::claude_code::PendingPermissions>()};
  size_t events = 0;
};

struct Figures {
  size_t events = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures summarise(std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  return {0, seconds, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

// Recording alone (number, mask, append, show), or the whole handler of an
// agent's event, which adds the turn state and a turn end's follow-ups.
enum class Road { Recording, Handler, RecordingPush, RecordingNoHook };

void no_hook(std::string_view, const nolm::records::AgentEventPayload&,
             std::optional<std::string_view>) noexcept {}

boost::asio::awaitable<void> push_line(const std::string& line, Road road, Reader& reader,
                                       const nolm::engine::AgentContext& context) {
  auto& sink = nolm::events::EventSink::global();
  auto parsed = nolm::claude_code::parse_claude_line(line);
  if (!parsed) co_return;
  auto mapped = nolm::claude_code::map_claude_event(reader.state, std::move(*parsed));
  if (!mapped || !*mapped) co_return;
  ++reader.events;
  if (road != Road::Handler) {
    auto recorded =
        co_await nolm::engine::record_numbered(context.next_seq, std::move(**mapped), sink);
    if (!recorded) {
      std::fprintf(stderr, "record failed: %s\n", recorded.error().text.c_str());
      co_return;
    }
    auto* hook = road == Road::RecordingPush     ? &nolm::push::push_agent_event
                 : road == Road::RecordingNoHook ? &no_hook
                                                 : nullptr;
    if (hook) hook(context.session_id, recorded->payload, std::nullopt);
  } else {
    co_await nolm::engine::handle_agent_event(std::move(**mapped), context, sink, true);
  }
}

boost::asio::awaitable<Figures> push_all(const std::vector<std::string>& lines, Road road,
                                         const nolm::engine::AgentContext& context) {
  Reader reader;
  std::vector<double> latencies;
  latencies.reserve(lines.size());
  auto start = Clock::now();
  for (const auto& line : lines) {
    auto read_at = Clock::now();
    co_await push_line(line, road, reader, context);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - read_at).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures figures = summarise(latencies, seconds);
  figures.events = reader.events;
  co_return figures;
}

Figures plain_appends(const std::vector<std::string>& lines, const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<double> latencies;
  latencies.reserve(lines.size());
  auto start = Clock::now();
  for (const auto& line : lines) {
    auto read_at = Clock::now();
    std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) < 0) std::perror("write");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - read_at).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  Figures figures = summarise(latencies, seconds);
  figures.events = lines.size();
  return figures;
}

nolm::engine::AgentContext bench_context(const std::string& session_id,
                                         std::string folder = std::getenv("NOLM_HOME")) {
  auto agent = nolm::engine::new_running_agent(nolm::records::HarnessKind::Kind::ClaudeCode,
                                               session_id, nolm::engine::CodexLink{}, 0);
  return nolm::engine::agent_context(agent, std::move(folder));
}

// The agent's folder for the whole handler: a repository with a few files,
// one of them never committed, as a session's worktree is.
std::string small_repository(const fs::path& home) {
  fs::path repo = home / "repo";
  fs::create_directories(repo / "src");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(repo / "src" / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  std::string command = "cd '" + repo.string() +
                        "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b "
                        "commit -qm start && echo new > untracked.txt";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    std::exit(1);
  }
  return repo.string();
}

constexpr size_t kBatch = 1000;

boost::asio::awaitable<void> record_batch(const std::vector<std::string>& lines, size_t first,
                                          Reader& reader,
                                          const nolm::engine::AgentContext& context) {
  for (size_t i = first; i < first + kBatch; ++i) {
    co_await push_line(lines[i % lines.size()], Road::Recording, reader, context);
  }
}

// 1000 lines per iteration through recording, timed by the clock (the
// recording runs on the runtime's threads, not this one).
void BM_RecordLines(benchmark::State& state) {
  auto lines = recorded_stream();
  auto context = bench_context("gbench-session");
  Reader reader;
  size_t first = 0;
  for (auto _ : state) {
    nolm::runtime::block_on(record_batch(lines, first, reader, context));
    first += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordLines)->Iterations(50)->UseRealTime();

// The same 1000 lines appended to a file as they are.
void BM_PlainAppends(benchmark::State& state) {
  auto lines = recorded_stream();
  auto path = fs::path(std::getenv("NOLM_HOME")) / "gbench-plain.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  size_t first = 0;
  for (auto _ : state) {
    for (size_t i = first; i < first + kBatch; ++i) {
      std::string out = lines[i % lines.size()] + "\n";
      if (::write(fd, out.data(), out.size()) < 0) state.SkipWithError("write failed");
    }
    first += kBatch;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PlainAppends)->Iterations(50)->UseRealTime();

void print(const char* what, size_t count, const Figures& f) {
  std::printf("  %-14s %9.0f lines/s %9.0f events/s  p50 %7.1f us  p99 %7.1f us\n", what,
              count / f.seconds, f.events / f.seconds, f.p50_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = nolm::bench::use_scratch_home("engine");
  if (!home) return 1;
  nolm::store::remember_secret_value("bench-secret-value-0123");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  auto lines = recorded_stream();
  auto recording =
      nolm::runtime::block_on(push_all(lines, Road::Recording, bench_context("bench-recording")));
  auto handler_context = bench_context("bench-handler", small_repository(home));
  auto handler = nolm::runtime::block_on(push_all(lines, Road::Handler, handler_context));
  auto plain = plain_appends(lines, fs::path(home) / "plain.jsonl");
  std::ofstream(fs::path(home) / "push.json")
      << R"([{"handle":"nph1-bench","tag":"bench","off":[],"device":"Bench phone"}])";
  auto no_hook_run = nolm::runtime::block_on(
      push_all(lines, Road::RecordingNoHook, bench_context("bench-no-hook")));
  auto push_run =
      nolm::runtime::block_on(push_all(lines, Road::RecordingPush, bench_context("bench-push")));

  std::printf("%zu recorded Claude Code lines (%zu events), from line read to the next read\n",
              lines.size(), recording.events);
  print("recording:", lines.size(), recording);
  print("whole handler:", lines.size(), handler);
  print("plain append:", lines.size(), plain);
  std::printf("  recording / plain time: %.1fx\n", recording.seconds / plain.seconds);
  print("+ no-op hook:", lines.size(), no_hook_run);
  print("+ push hook:", lines.size(), push_run);
  std::printf("  push hook / no-op hook time: %.2fx\n", push_run.seconds / no_hook_run.seconds);
  return 0;
}
