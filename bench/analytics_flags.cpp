// bench-deps: nolm_analytics_capture nolm_store nolm_http
// 10,000 flag changes of one session (pinned on and off in turn), each one a
// "feature_used" event, with analytics on against a service that answers
// every request 2 s late, beside the same 10,000 with analytics off
// (NOLM_NO_ANALYTICS), in one run. The callers never wait for the sender:
// the two figures should be about the same, while two requests at most are
// open and the events past the line's 512 are dropped.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "analytics/capture/capture_event.h"
#include "analytics/sender.h"
#include "http/http_client.h"
#include "peers/https_fixture.h"
#include "runtime/runtime.h"
#include "scratch_home.h"
#include "store/session_index.h"
#include "store/session_updates.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using nolm::runtime::block_on;

constexpr int kChanges = 10000;
constexpr char kSession[] = "0193f1c2-7a10-7cc4-8a2b-100000000001";

// Milliseconds per change, as its caller sees it.
double per_change_ms() {
  const auto start = Clock::now();
  for (int i = 0; i < kChanges; ++i) {
    nolm::store::SessionFlags flags{.pinned = i % 2 == 0};
    auto changed = block_on(nolm::store::set_session_flags(kSession, flags));
    if (!changed || !*changed) std::abort();
  }
  std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  return spent.count() / kChanges;
}

}  // namespace bench

int main() {
  const char* home = nolm::bench::use_scratch_home("analytics-flags");
  if (!home) return 1;
  nolm::records::SessionIndexItem item;
  item.session_id = bench::kSession;
  item.cwd = "/home/user/code/project";
  item.project_path = item.cwd;
  item.model = "sonnet";
  if (!nolm::runtime::block_on(nolm::store::save_index({item}))) return 1;

  nolm::peers::HttpsFixture service{std::filesystem::path(home)};
  service.answer("POST", "/i/v0/e/", {.status = 200, .delay = std::chrono::seconds(2)});
  nolm::http::set_extra_ca_file(service.certificate().string());
  ::setenv("NOLM_ANALYTICS_URL", service.url().c_str(), 1);
  ::setenv("NOLM_ANALYTICS_KEY", "phc_bench_0123456789abcdefghijklmnopqrstuvwxyzAB", 1);
  nolm::analytics::install_analytics_sender();

  // Off first, then on, then off again: the better of the two off rounds
  // is the baseline (other work on the machine only slows a round down).
  ::setenv("NOLM_NO_ANALYTICS", "", 1);
  double off = bench::per_change_ms();
  ::unsetenv("NOLM_NO_ANALYTICS");
  const std::size_t dropped_before = nolm::analytics::dropped_events();
  const double on = bench::per_change_ms();
  const std::size_t dropped = nolm::analytics::dropped_events() - dropped_before;
  const std::size_t sent = service.request_count();
  ::setenv("NOLM_NO_ANALYTICS", "", 1);
  off = std::min(off, bench::per_change_ms());

  std::printf(
      "%d flag changes, per change on the caller's side: analytics off %.3f ms; on, against a "
      "service 2 s late, %.3f ms (ratio %.2f); %zu requests made, at most %d at once, %zu "
      "events dropped\n",
      bench::kChanges, off, on, on / off, sent, service.most_at_once(), dropped);
  // The events still waiting are not waited for: the service's end fails them.
  nolm::analytics::install_sender(nullptr);
  return 0;
}
