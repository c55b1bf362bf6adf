// bench-deps: nolm_bots
// bot_task_reply's search on a 100 MB chat log whose task message lies
// 30 MiB from the end, beside one plain read of the last 32 MiB of the same
// log with every line parsed as JSON.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bots/task_reply.h"
#include "timing.h"

namespace {

// dump escapes line ends inside strings, so the task text with its blank line still takes one line
// of the log, and the added line end is the only one.
std::string event(const nlohmann::json& payload) {
  return nlohmann::json{{"seq", 0}, {"payload", payload}}.dump() + "\n";
}

// Turns of ordinary chat of about 2 KiB a line, the task's message and its
// answer 30 MiB from the end.
void write_log(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::trunc);
  const std::string text(2000, 'x');
  // The message must lie nearer the end than the 32 MiB window read in main, so that the plain
  // read covers it as well.
  const uint64_t total = 100ull << 20, back = 30ull << 20;
  uint64_t written = 0;
  bool placed = false;
  while (written < total) {
    std::string turn;
    // True once, at the first turn that starts within 30 MiB of the end. The subtraction cannot
    // wrap, because the loop runs only while written is below total.
    if (!placed && total - written <= back) {
      placed = true;
      turn += event({{"type", "user_message"},
                     {"text", "[task]\n\ndone"},
                     {"from", {{"sessionId", "task-1"}, {"title", "T"}, {"machine", nullptr}}}});
      turn += event({{"type", "assistant_text"}, {"text", "the answer"}});
    }
    turn += event({{"type", "user_message"}, {"text", text}});
    turn += event({{"type", "tool_call_started"}, {"callId", "c"}, {"name", "Bash"}});
    turn += event({{"type", "assistant_text"}, {"text", text}});
    turn += event({{"type", "turn_completed"}, {"status", "success"}});
    out << turn;
    written += turn.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("nolm-bench-task-reply-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "chat.jsonl";
  // Written once, before either timing, so both passes work on the same file.
  write_log(log);
  std::string found;
  const double search = bench::seconds_per_pass([&] {
    auto reply = nolm::bots::task_reply_in_log(log.string(), "task-1");
    // The result has two layers: the outer one says whether the search succeeded, the inner one
    // whether it has a reply. Both must hold before the text is taken.
    found = reply && *reply ? **reply : "(none)";
  });
  size_t lines = 0;
  const double plain = bench::seconds_per_pass([&] {
    std::ifstream in(log, std::ios::binary);
    const auto size = std::filesystem::file_size(log);
    const uint64_t window = 32ull << 20;
    // The log is at least 100 MiB long, so taking off the 32 MiB window cannot go below zero.
    in.seekg(static_cast<std::streamoff>(size - window));
    std::string tail(window, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(window));
    // Reset in each pass, so the printed count is that of one pass and not a sum over them.
    lines = 0;
    // The window usually opens in the middle of a line, so reading starts after the first line
    // end: with that at offset 5, the first whole line begins at 6.
    size_t at = tail.find('\n') + 1;
    for (size_t nl; (nl = tail.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto value =
          nlohmann::json::parse(tail.begin() + static_cast<std::ptrdiff_t>(at),
                                tail.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
      // Adds one for each line that parses; a broken line is parsed and timed but not counted.
      lines += !value.is_discarded();
    }
  });
  std::printf("bot_task_reply, 100 MB log, message 30 MiB back: %8.2f ms (answer: %s)\n",
              search * 1e3, found.c_str());
  std::printf("plain read and parse of the last 32 MiB:        %8.2f ms (%zu lines)\n", plain * 1e3,
              lines);
  std::printf("ratio: %.2fx the time of the plain read\n", search / plain);
  std::filesystem::remove_all(dir);
}
