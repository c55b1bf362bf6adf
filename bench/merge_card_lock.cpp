// bench-deps: nolm_orchestration
// How long auto_merge_card holds merge_card_lock when a bot has 20 chats of
// 50 MB logs each (every candidate's log is read whole for an earlier card),
// beside one plain read of the same 20 logs into memory.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "events/event_sink.h"
#include "orchestration/merge_card.h"
#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_updates.h"
#include "support/long_session.h"
#include "support/temp_dir.h"
#include "timing.h"

namespace {

constexpr int kChats = 20;
// A shift by 20 counts in units of 1,048,576 bytes, so this is 52,428,800; the printed "MB"
// figures undo the same shift.
constexpr std::size_t kLogBytes = 50u << 20;

// Starting at 100 keeps the ids equally wide: "chat-100" to "chat-119".
std::string chat_id(int i) { return "chat-" + std::to_string(100 + i); }

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nolm::testing::TempDir home;
  // Set before the first store call, since the index and logs below belong under this temporary
  // home. Declared after it, the variable is restored before the directory object is destroyed.
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  namespace fs = std::filesystem;
  const fs::path bot = home.path() / "bots" / "b1";
  fs::create_directories(bot);
  fs::create_directories(home.path() / "sessions");
  // The bot's path is the same string each chat gets below as its cwd and project_path.
  write_file(home.path() / "bots.json", R"([{"id":"b1","name":"Ada","path":")" + bot.string() +
                                            R"(","created":"2026-01-02T03:04:05.678+00:00"}])");

  // One 50 MB log, its events renumbered per chat.
  std::string lines;
  for (const auto& event : nolm::testing::long_session(400, 25 * 1024)) {
    lines += nolm::records::write_agent_event(event);
    lines += '\n';
  }
  std::string log;
  // The loop stops at the first length of at least kLogBytes, so it overshoots by less than one
  // block and never outgrows this reservation. The block must not be empty, or the loop would not
  // end.
  log.reserve(kLogBytes + lines.size());
  while (log.size() < kLogBytes) log += lines;

  // Adding 10 keeps the minute at two digits for 0 to 49: chat 0 gets 03:10 and chat 19 gets
  // 03:29, so the chats' times are distinct and rising.
  auto entry = [&](const std::string& id, const std::string& cwd, int minute) {
    nolm::records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = cwd;
    item.project_path = cwd;
    item.title = id;
    item.created = "2026-01-02T03:" + std::to_string(10 + minute) + ":05.678Z";
    item.modified = item.created;
    return item;
  };
  for (int i = 0; i < kChats; ++i) {
    auto added =
        nolm::runtime::block_on(nolm::store::add_session(entry(chat_id(i), bot.string(), i)));
    if (!added) {
      std::fprintf(stderr, "%s\n", added.error().c_str());
      return 1;
    }
    write_file(home.path() / "sessions" / (chat_id(i) + ".jsonl"), log);
  }
  // The task lives outside the bot's folder and is tied to the first chat only by its parent id.
  auto task = entry("task", home.path().string(), 0);
  task.parent_session_id = chat_id(0);
  if (!nolm::runtime::block_on(nolm::store::add_session(task))) return 1;

  auto& sink = nolm::events::EventSink::global();
  int pass = 0;
  bool failed = false;
  const double held = bench::seconds_per_pass(
      [&] {
        // A new address each pass, so every pass reads every log and posts.
        const std::string url = "https://github.com/acme/app/pull/" + std::to_string(++pass);
        auto posted = nolm::runtime::block_on(nolm::orchestration::auto_merge_card(
            chat_id(0), "task", static_cast<std::uint64_t>(pass), url, "main", sink));
        // An error and a false answer both count as failure, and one bad pass marks the whole run.
        failed |= !posted || !*posted;
      },
      std::chrono::milliseconds(1));
  std::size_t bytes = 0;
  const double plain = bench::seconds_per_pass(
      [&] {
        // Reset each pass, so the printed size covers one pass and not their sum.
        bytes = 0;
        for (int i = 0; i < kChats; ++i) {
          const auto path = home.path() / "sessions" / (chat_id(i) + ".jsonl");
          std::string text(std::filesystem::file_size(path), '\0');
          std::ifstream in(path, std::ios::binary);
          in.read(text.data(), static_cast<std::streamsize>(text.size()));
          // Counts what was really read, so a short read shows in the printed size.
          bytes += static_cast<std::size_t>(in.gcount());
        }
      },
      std::chrono::milliseconds(1));
  if (failed) std::printf("auto_merge_card did not post its card\n");
  std::printf("auto_merge_card, merge_card_lock held, %d chats of %zu MB: %9.1f ms\n", kChats,
              kLogBytes >> 20, held * 1e3);
  std::printf("one plain read of the same %zu MB:                     %9.1f ms\n", bytes >> 20,
              plain * 1e3);
  std::printf("ratio: %.2fx the time of the plain read\n", held / plain);
  // The timings are printed even after a failure; only the exit code and the line above them tell.
  return failed ? 1 : 0;
}
