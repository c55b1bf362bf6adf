// bench-deps: nolm_bots nolm_store nolm_events nolm_runtime
// learn_after_turn after a turn that changed three lesson files (a rule, a
// memory and a skill) in a bot folder of 5,000 commits: p50 and p99 of 100
// turns one after the other (every bot's turn end waits on the history lock
// while this runs), beside a plain "git add -A" and "git commit" of the same
// change in a copy of the same folder, in the same run. Every turn must list
// its three files.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bots/bot_making.h"
#include "bots/learning.h"
#include "events/event_sink.h"
#include "request_line.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCommits = 5000;
constexpr int kTurns = 100;

bool run_in(const fs::path& dir, std::vector<std::string> argv) {
  auto out = nolm::runtime::run_capture(argv, nolm::runtime::Environment::current(), dir.string());
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[argv.size() > 4 ? 5 : 0].c_str(),
                 out ? out->stderr_text.c_str() : out.error().text.c_str());
    return false;
  }
  return true;
}

bool git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=b", "-c", "user.email=b@b"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(dir, std::move(argv));
}

// 5,000 commits on "main", each changing one of a hundred memory files,
// written in one fast-import stream.
bool grow_history(const fs::path& folder) {
  std::string stream;
  for (int i = 0; i < kCommits; ++i) {
    const std::string text = "note " + std::to_string(i) + "\n";
    const std::string message = "Update memory/note-" + std::to_string(i % 100) + ".md";
    stream += "commit refs/heads/main\ncommitter b <b@b> " + std::to_string(1700000000 + i) +
              " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    if (i == 0) stream += "from refs/heads/main^0\n";
    stream += "M 100644 inline memory/note-" + std::to_string(i % 100) + ".md\ndata " +
              std::to_string(text.size()) + "\n" + text + "\n";
  }
  const fs::path file = folder.parent_path() / "history.stream";
  std::ofstream(file) << stream;
  if (!run_in(folder, {"sh", "-c", "git fast-import --quiet < \"$0\"", file.string()}))
    return false;
  fs::remove(file);
  return git(folder, {"reset", "-q", "--hard", "main"});
}

void change_three(const fs::path& folder, int turn) {
  const std::string n = std::to_string(turn);
  std::ofstream(folder / "AGENTS.md", std::ios::app) << "- Rule " << n << ": check it first\n";
  fs::create_directories(folder / "memory");
  std::ofstream(folder / "memory" / "turns.md") << "Turn " << n << "\n";
  fs::create_directories(folder / ".claude" / "skills" / "deploy");
  std::ofstream(folder / ".claude" / "skills" / "deploy" / "SKILL.md")
      << "---\ndescription: Deploy, step " << n << "\n---\n";
}

}  // namespace bench

int main() {
  using namespace bench;
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-learn-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  nolm::store::forget_data_dir_for_tests();
  auto bot = nolm::runtime::block_on(nolm::bots::add_bot("Ada", std::nullopt));
  if (!bot) return 2;
  const fs::path folder = bot->path;
  if (!grow_history(folder)) return 2;
  const fs::path plain = home / "plain";
  fs::copy(folder, plain, fs::copy_options::recursive);

  static nolm::events::EventSink sink;
  std::vector<double> learned, committed;
  int wrong = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    change_three(folder, turn);
    auto t0 = Clock::now();
    auto result = nolm::runtime::block_on(
        nolm::bots::learn_after_turn(nolm::bots::TurnFacts{}, folder.string(), sink));
    learned.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!result || !result->commit || result->files.size() != 3) ++wrong;

    change_three(plain, turn);
    t0 = Clock::now();
    if (!git(plain, {"add", "-A"}) || !git(plain, {"commit", "-q", "-m", "turn"})) return 2;
    committed.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("%d commits in the bot's folder, %d turns of three lesson files\n", kCommits, kTurns);
  std::printf("git add -A and commit   p50 %8.3f ms   p99 %8.3f ms\n",
              percentile(committed, 0.5) * 1e3, percentile(committed, 0.99) * 1e3);
  std::printf("learn_after_turn        p50 %8.3f ms   p99 %8.3f ms   p50 %.1fx the plain commit\n",
              percentile(learned, 0.5) * 1e3, percentile(learned, 0.99) * 1e3,
              percentile(learned, 0.5) / percentile(committed, 0.5));
  std::printf("turns that did not list three files: %d\n", wrong);
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(stdout);
  std::_Exit(wrong == 0 ? 0 : 1);
}
