// A process that changes the store's shared files many times, for the tests
// of several processes writing one data directory (NOLM_HOME) at once.
//
//   store_writer index|settings COUNT TAG [--tasks N] [--spare-descriptors K]
//                [--killed-before-lock]
//   store_writer sweep
//
// index: COUNT changes that each add the entry "TAG-i"; settings: COUNT
// changes that each add 1 to the kept key "count". --tasks runs the changes
// from N tasks at once; --spare-descriptors leaves only K descriptors free
// and has a thread take and give back those few at random, so that opens
// fail now and then; --killed-before-lock has the process killed by SIGKILL
// once its first temporary is created, before it is locked. Prints "saved S
// failed F" and then each distinct error. sweep: the start's sweep of
// abandoned temporaries over the data directory; prints "swept N".

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "runtime/runtime.h"
#include "settings/settings.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/session_index.h"

namespace {

using namespace nolm;
namespace asio = boost::asio;

struct Tally {
  std::mutex mutex;
  int saved = 0;
  int failed = 0;
  std::map<std::string, int> errors;
  void note(const Result<>& r) {
    std::lock_guard lock(mutex);
    if (r) {
      ++saved;
      return;
    }
    ++failed;
    ++errors[r.error()];
  }
};

asio::awaitable<Result<>> change(bool index, const std::string& id) {
  if (index) {
    store::IndexEditor add = [id](store::SessionList& list) {
      records::SessionIndexItem item;
      item.session_id = id;
      list.push_back(std::move(item));
      return store::IndexChange::Save;
    };
    co_return co_await store::change_index(std::move(add));
  }
  // The count is kept as the text of the speech model's name.
  auto count = [](settings::AppSettings& s) {
    s.transcription.model = std::to_string(std::stoi(s.transcription.model.value_or("0")) + 1);
  };
  CO_TRY_DISCARD(co_await settings::update_settings(count));
  co_return Result<>{};
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
    n -= 3;  // ".", ".." and the folder's own descriptor
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "sweep") {
    auto dir = runtime::block_on(store::resolve_data_dir());
    if (!dir) return 1;
    std::printf("swept %zu\n", store::sweep_stale_temporaries_blocking(*dir));
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: store_writer index|settings COUNT TAG [options]\n");
    return 2;
  }
  const bool index = std::string(argv[1]) == "index";
  const int count = std::atoi(argv[2]);
  const std::string tag = argv[3];
  int tasks = 1;
  int spare = -1;
  bool killed = false;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--killed-before-lock") killed = true;
    if (i + 1 == argc) break;
    if (option == "--tasks") tasks = std::atoi(argv[++i]);
    if (option == "--spare-descriptors") spare = std::atoi(argv[++i]);
  }

  // Resolves the data directory and starts the runtime before any limit is
  // set, so only the changes meet it.
  runtime::block_on([]() -> asio::awaitable<void> { co_await store::load_index(); }());

  if (killed) store::on_temp_created_for_tests([](const auto&) { ::raise(SIGKILL); });

  std::atomic<bool> done{false};
  std::thread hog;
  if (spare >= 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + spare);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    hog = std::thread([&done] {
      std::mt19937 random(static_cast<unsigned>(::getpid()));
      std::vector<int> held;
      while (!done) {
        if (random() % 2 == 0) {
          int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd >= 0) held.push_back(fd);
        } else if (!held.empty()) {
          ::close(held.back());
          held.pop_back();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      }
      for (int fd : held) ::close(fd);
    });
  }

  Tally tally;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < tasks; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        tally.note(runtime::block_on(change(index, tag + "-" + std::to_string(i))));
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  if (hog.joinable()) hog.join();

  std::printf("saved %d failed %d\n", tally.saved, tally.failed);
  for (const auto& [text, n] : tally.errors) std::printf("%d\t%s\n", n, text.c_str());
  return 0;
}
