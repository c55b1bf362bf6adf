/*
 * Brings the secret store up at the server's start and keeps its folder of one-time files trimmed
 * afterwards. load_secret_values runs the steps in order: it reconciles the open cards with the
 * session logs, remembers the stored values for masking, then starts the sweep as a detached
 * coroutine. The sweep comes last so that its first pass cannot delete a one-time file before its
 * value has been remembered. File work runs in blocking jobs, and failures are logged or passed
 * over so that they do not stop the start.
 */
#include "secrets/secret_start.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_store.h"
#include "store/json_file.h"
#include "store/secret_masking.h"
#include "store/session_log_reader.h"

namespace nolm::secrets {

namespace {

void remember_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which ends the loop: an entry whose kind cannot be told is skipped and
    // the rest of the folder is still read.
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    auto text = store::read_text_blocking(it->path());
    if (text && *text) store::remember_secret_value(**text);
  }
}

// Whether the session's log shows the card open: asked, and not answered.
// A log that cannot be read keeps the card.
asio::awaitable<bool> shown_open(const records::AgentEvent& card) {
  const auto& asked = std::get<records::SecretRequested>(card.payload);
  std::vector<std::string> ids;
  ids.push_back(asked.request_id);
  auto events =
      co_await store::read_events_with(card.session_id, std::string("requestId"), std::move(ids));
  if (!events) co_return true;
  bool requested = false;
  // One answer with the card's id settles it as closed, wherever it stands among the events.
  // Without an answer, the card must have been seen as asked: a log with neither event gives
  // false, which is the card saved but never recorded.
  for (const auto& event : *events) {
    const auto* answered = std::get_if<records::SecretAnswered>(&event.payload);
    if (answered && answered->request_id == asked.request_id) co_return false;
    const auto* again = std::get_if<records::SecretRequested>(&event.payload);
    if (again && again->request_id == asked.request_id) requested = true;
  }
  co_return requested;
}

}  // namespace

asio::awaitable<void> close_unrecorded_cards() {
  auto guard = co_await secrets_lock().lock();
  auto cards = co_await load_pending();
  if (!cards) co_return;
  // Memory gets the whole list first, because save_pending below is reached only when a card is
  // dropped and replaces the memory only if its write succeeds.
  fill_pending_cache(*cards);
  std::vector<records::AgentEvent> kept;
  for (auto& card : *cards) {
    // Must come before shown_open, whose std::get throws on any other payload. Such an event is
    // not kept.
    if (!std::holds_alternative<records::SecretRequested>(card.payload)) continue;
    if (co_await shown_open(card)) kept.push_back(std::move(card));
  }
  // Moving cards out leaves the vector's size as loaded, so the sizes still tell whether one was
  // dropped: with 3 loaded and 2 kept the file is rewritten, with 3 and 3 it is left.
  if (kept.size() == cards->size()) co_return;
  if (auto saved = co_await save_pending(std::move(kept)); !saved)
    log_line("[secrets] could not drop the cards no session shows: " + log_safe(saved.error()));
}

asio::awaitable<void> load_secret_values(SweepOptions sweep) {
  // Fills the cards in memory; a failure leaves them empty.
  co_await close_unrecorded_cards();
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
  // The time is taken once, so a pass measures its files against the same moment, and the values
  // are copied so that the job holds no reference to `options`.
  auto job = [dir = *dir, now = options.now(), max_age = options.max_age] {
    using namespace std::chrono;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is skipped even when it points to a
      // regular file.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
          seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      // Needed because the cast below truncates toward zero: with a `max_age` of 0, a file half a
      // second in the future would have age 0 and be deleted.
      if (changed > now) continue;
      // With the default of 86400 seconds, an age of 86399.9 seconds truncates to 86399 and the
      // file stays; at exactly 86400 it goes.
      if (duration_cast<seconds>(now - changed) < max_age) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// Takes the options by value because it outlives the caller that spawned it. The period counts
// from the end of a pass, so two passes of this loop never overlap.
asio::awaitable<void> sweep_once_folder(SweepOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await sweep_once_pass(options);
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nolm::secrets
