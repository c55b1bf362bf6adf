// A headless server that crashes on purpose, for the crash report's tests.
//   crash_serve segv [server options]    once serving, a task on a runtime
//                                         thread writes through a null pointer
//   crash_serve abort [server options]   once serving, a thread without a name
//                                         of its own calls abort()
//   crash_serve events FILE [options]    once serving, writes the usage events
//                                         its start recorded to FILE, a
//                                         "name properties" line each
//   crash_serve at POINT [options]       killed by SIGKILL when it first
//                                         reaches the crash point POINT
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "analytics/feature_usage.h"
#include "app/shell/entry.h"
#include "base/crash_points.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

// The port file comes after the start's own work, the crash report among it.
bool wait_until_serving(const fs::path& home) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(home / "serve-port")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // The deliberate crashes leave no core files behind.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const std::string mode = argv[1];
  const char* home_text = std::getenv("NOLM_HOME");
  if (!home_text) return 2;
  const fs::path home = home_text;
  int first_option = 2;
  std::string out;
  if (mode == "events" || mode == "at") {
    if (argc < 3) return 2;
    out = argv[2];
    first_option = 3;
  }
  if (mode == "at") {
    nolm::on_crash_point_for_tests([point = out](std::string_view reached) {
      if (reached == point) ::kill(::getpid(), SIGKILL);
    });
  }
  // A crashed run leaves its port file; this run's own tells that it serves.
  std::error_code ignored;
  fs::remove(home / "serve-port", ignored);
  static nolm::analytics::UsageCapture capture;
  std::thread([mode, home, out] {
    if (!wait_until_serving(home)) return;
    if (mode == "segv") {
      boost::asio::post(nolm::runtime::Runtime::global().executor(), [] {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      });
    } else if (mode == "abort") {
      std::abort();
    } else if (mode == "events") {
      std::string lines;
      for (const auto& e : capture.events()) lines += e.name + " " + e.properties + "\n";
      const std::string temporary = out + ".tmp";
      std::ofstream(temporary, std::ios::binary) << lines;
      fs::rename(temporary, out);
    }
  }).detach();
  std::vector<char*> args{argv[0]};
  for (int i = first_option; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return nolm::app::run_main(nolm::app::Program::serve, static_cast<int>(args.size() - 1),
                             args.data());
}
