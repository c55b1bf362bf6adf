// bench-deps: nolm_store nolm_settings nolm_records
// What syncing costs per change: "index.json" (500 and 5,000 entries) and
// "settings.json" replaced with the temporary flushed before its rename and
// the folder after it, beside the same replace unsynced, in the data
// directory's own file system. A whole settings update (both locks, read,
// write) is measured the same way.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/runtime.h"
#include "settings/settings.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::store::Durability;

// An index entry of about a real one's size.
std::string index_text(int entries) {
  std::string entry =
      R"({"sessionId":"0193f1c2-7a10-7cc4-8a2b-100000000000","harness":"claude_code","cwd":"/home/user/code/project/.claude/worktrees/amber-teal","projectPath":"/home/user/code/project","branch":"nolm/amber-teal-harbor","worktreeName":"amber-teal-harbor","title":"Fix the flaky upload test and tidy the retry logic","model":"claude-opus-4","effort":"high","created":"2026-12-19T06:30:12.345Z","modified":"2026-12-19T07:30:12.345Z"})";
  std::string text = "[";
  for (int i = 0; i < entries; ++i) text += (i ? "," : "") + entry;
  return text + "]";
}

struct Home {
  fs::path dir;
  Home() {
    // Beside the build, not in a tmpfs /tmp, where a sync would cost nothing.
    fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
    std::string pattern = (beside / "nolm-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("NOLM_HOME", dir.c_str(), 1);
    nolm::store::forget_data_dir_for_tests();
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

void replace(const fs::path& path, const std::string& text, Durability d) {
  if (!nolm::store::write_atomic_blocking(path, text, d)) std::abort();
}

void BM_Replace(benchmark::State& state) {
  const std::string text = state.range(0) ? index_text(static_cast<int>(state.range(0))) : "{}";
  const auto d = state.range(1) ? Durability::Synced : Durability::Cached;
  const fs::path path = home().dir / "target.json";
  for (auto _ : state) replace(path, text, d);
  state.SetLabel(std::string(state.range(1) ? "synced" : "unsynced") + ", " +
                 std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_Replace)
    ->ArgsProduct({{0, 500, 5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  const fs::path path = home().dir / "target.json";
  std::printf("per change, in %s:\n", home().dir.parent_path().c_str());
  for (int entries : {0, 500, 5000}) {
    const std::string text = entries ? index_text(entries) : std::string(400, ' ');
    double cached = seconds_per_pass([&] { replace(path, text, Durability::Cached); });
    double synced = seconds_per_pass([&] { replace(path, text, Durability::Synced); });
    std::printf(
        "%-22s %8zu bytes: unsynced %8.3f ms, synced %8.3f ms (+%.3f ms, %.1fx)\n",
        entries ? (std::to_string(entries) + "-entry index").c_str() : "settings-sized file",
        text.size(), cached * 1e3, synced * 1e3, (synced - cached) * 1e3, synced / cached);
  }
  int n = 0;
  double update = seconds_per_pass([&] {
    auto r = nolm::runtime::block_on(nolm::settings::update_settings(
        [&](nolm::settings::AppSettings& s) { s.remoteAccess = n++ % 2 == 0; }));
    if (!r) std::abort();
  });
  std::printf("update_settings (locks, read, synced write): %.3f ms\n", update * 1e3);
  return 0;
}
