// bench-deps:
// bench-programs: nolm
// Start to exit of an interactive bash that sources `nolm completion bash`,
// beside the same start without it, in the same run (goal: under 1.5x).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;

// Times an interactive bash on two rc files that differ in one thing: the first sources the
// completion script, the second holds just a newline. setup() builds this fixture once, on its
// first call, and start_with() and start_without() both take their command line from bash(), so
// the flags cannot drift apart. main calls setup() ahead of its own measurements, so they find the
// files ready even when a filter has skipped the registered benchmarks. The directory goes when
// the static is destroyed at exit.
struct Setup {
  fs::path dir;
  fs::path script, with, without;
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-completion-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    script = dir / "nolm.bash";
    // The script is generated once into a file, so the timed starts pay for sourcing it and not
    // for running nolm.
    if (run({nolm::testing::program_path("nolm"), "completion", "bash"}, script.c_str()) != 0) {
      std::fprintf(stderr, "nolm completion bash failed\n");
      std::exit(1);
    }
    with = dir / "with.rc";
    without = dir / "without.rc";
    nolm::testing::write_file(with, "source '" + script.string() + "'\n");
    nolm::testing::write_file(without, "\n");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> bash(const fs::path& rc) const {
    // bash reads the file given by --rcfile in interactive shells, hence -i beside -c; --noprofile
    // keeps login profiles out.
    return {"bash", "--noprofile", "--rcfile", rc.string(), "-i", "-c", "exit 0"};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void start_with() { run(setup().bash(setup().with)); }
void start_without() { run(setup().bash(setup().without)); }

void BM_BashWithCompletion(benchmark::State& state) {
  for (auto _ : state) start_with();
}
BENCHMARK(BM_BashWithCompletion)->Unit(benchmark::kMillisecond);

void BM_BashWithout(benchmark::State& state) {
  for (auto _ : state) start_without();
}
BENCHMARK(BM_BashWithout)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  setup();
  double without = seconds_per_pass([] { start_without(); });
  double with = seconds_per_pass([] { start_with(); });
  std::printf("interactive bash:                  %8.2f ms\n", without * 1e3);
  std::printf("interactive bash sourcing nolm's:  %8.2f ms  %.2fx (goal under 1.5x)\n", with * 1e3,
              with / without);
  return 0;
}
