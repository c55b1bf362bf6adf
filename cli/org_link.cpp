/*
 * Links this machine's server to an org by a device code and unlinks it again, through the app's
 * local endpoint. Logging in looks up the current link, requests a code, prints it, then polls the
 * link status until it settles or a deadline passes. The polling loop takes its clock, pause and
 * status query from the caller, so it can run without real time passing.
 */
#include "cli/org_link.h"

#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGraceSecs = 30;

}  // namespace

Clock::time_point capped_deadline(Clock::time_point now, uint64_t seconds) {
  using Seconds = std::chrono::duration<uint64_t>;
  // `now` must not lie before the clock's epoch, or this subtraction overflows.
  const auto room = Clock::time_point::max() - now;
  // Compared in whole seconds, which cannot overflow the clock's unit.
  if (seconds >= static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(room).count()))
    return Clock::time_point::max();
  // Fewer seconds than the room holds reach this line, so neither the conversion to the clock's
  // finer unit nor the sum overflows.
  return now + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

Result<std::string> wait_for_link(const LinkWait& wait, uint64_t expires_in_secs) {
  // Tested by subtraction, since the sum could wrap to a few seconds and end the wait early. A
  // lifetime of 600 gives 630; one too near the type's maximum is held there.
  const uint64_t lifetime = expires_in_secs > std::numeric_limits<uint64_t>::max() - kGraceSecs
                                ? std::numeric_limits<uint64_t>::max()
                                : expires_in_secs + kGraceSecs;
  const auto deadline = capped_deadline(wait.now(), lifetime);
  while (true) {
    // Checked before the pause, so the last query can fall on or after the deadline. For a 60 s
    // code, 2 s pauses and instant queries, the deadline is 90 s and the queries come at 2, 4 and
    // so on up to 90.
    if (wait.now() >= deadline) {
      return std::unexpected(std::string("The code expired before anyone approved it."));
    }
    wait.sleep(wait.interval);
    auto status = TRY(wait.status());
    // The order matters: while pending, an error or a link in the same status is passed over, and
    // an error wins over a link.
    if (status.pending) continue;
    if (status.error) return std::unexpected(std::move(*status.error));
    if (status.linked) return std::move(status.linked->name);
    return std::unexpected(std::string("The link stopped before it finished."));
  }
}

Result<void> run_login() {
  const std::string endpoint = TRY(local_endpoint());
  // Asked before the login request, so it tells of the link as it stood; if this fails, no code is
  // requested.
  auto before = TRY(query_link_status(endpoint));
  auto code = TRY(expect_answer<p::response::LinkPending>(send_over_pipe(endpoint, p::Login{}),
                                                          unexpected_answer));
  std::string text;
  if (before.linked) {
    text += std::string(kDim) + "Linked to " + before.linked->name +
            " now. Approving in another org moves it there." + std::string(kReset) + "\n\n";
  }
  text += "Open this page and approve the code:\n\n   " + code.url + "\n\nOr go to " +
          code.short_url + " and enter " + code.code + ".\n\n" + std::string(kDim) +
          "Waiting for approval. The code is good for " +
          std::to_string(code.expires_in_secs / 60) + " minutes." + std::string(kReset) + "\n";
  out_exact(text);  // its dim pieces go to a pipe or a file as well
  // Without the flush, a buffered stream could hold the code back while the wait below blocks.
  std::fflush(stdout);
  LinkWait wait{
      .now = [] { return Clock::now(); },
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .status = [&endpoint] { return query_link_status(endpoint); },
  };
  const std::string org = TRY(wait_for_link(wait, code.expires_in_secs));
  out("Linked to " + org + ".\n");
  return {};
}

Result<void> run_logout() {
  const std::string endpoint = TRY(local_endpoint());
  auto unlinked = TRY(expect_answer<p::response::Unlinked>(send_over_pipe(endpoint, p::Logout{}),
                                                           unexpected_answer));
  out("Unlinked from " + unlinked.org.name + ".\n");
  if (unlinked.warning) err(*unlinked.warning + "\n");
  return {};
}

// Trailing slashes go first, so an address of slashes alone counts as none.
std::string login_about(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  // With no address to name, the help says where the server takes one from.
  if (site.empty())
    return "Link this machine's Nolm server to an org on the account site. This build has none "
           "built in: the server needs NOLM_ACCOUNT_URL";
  return "Link this machine's Nolm server to an org at " + std::string(site);
}

void declare_org_link(Commands& commands) {
  // The server's own setting, as the server it talks to reads it, else this build's.
  static const std::string about = [] {
    const char* from_env = std::getenv("NOLM_ACCOUNT_URL");
    return login_about(from_env && *from_env ? from_env : NOLM_ACCOUNT_SITE);
  }();
  commands.add({.path = "login", .about = about, .declare = [](CLI::App&) -> Runner {
                  return [] { return run_login(); };
                }});
  commands.add({.path = "logout",
                .about = "Unlink this machine's Nolm server from its org",
                .declare = [](CLI::App&) -> Runner { return [] { return run_logout(); }; }});
}

}  // namespace nolm::cli
