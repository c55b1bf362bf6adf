#include "secrets/secret_start.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_store.h"
#include "store/json_file.h"
#include "store/secret_masking.h"

namespace nolm::secrets {

namespace {

void remember_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    auto text = store::read_text_blocking(it->path());
    if (text && *text) store::remember_secret_value(**text);
  }
}

}  // namespace

asio::awaitable<void> load_secret_values(SweepOptions sweep) {
  // Fills the cards in memory; a failure leaves them empty.
  (void)co_await load_pending();
  for (std::string sub : {"saved", "once"}) {
    auto dir = co_await secrets_dir(std::move(sub));
    if (!dir) continue;
    auto job = [folder = *dir] { remember_folder(folder); };
    co_await runtime::spawn_blocking(std::move(job));
  }
  asio::co_spawn(co_await asio::this_coro::executor, sweep_once_folder(std::move(sweep)),
                 asio::detached);
}

asio::awaitable<void> sweep_once_pass(const SweepOptions& options) {
  auto dir = co_await secrets_dir("once");
  if (!dir) co_return;
  auto job = [dir = *dir, now = options.now(), max_age = options.max_age] {
    using namespace std::chrono;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
          seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      if (changed > now) continue;
      if (duration_cast<seconds>(now - changed) < max_age) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> sweep_once_folder(SweepOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await sweep_once_pass(options);
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nolm::secrets
